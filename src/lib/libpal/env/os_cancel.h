/* Private to the platform library: keeps a thread from acting on a
 * cancellation request while it holds one of the library's locks. Nested
 * guards are counted per thread; the outermost one restores the state. */
#pragma once

namespace pal {

void nocancel_enter();
void nocancel_leave();

class NoCancel {
 public:
  NoCancel() { nocancel_enter(); }
  ~NoCancel() { nocancel_leave(); }
  NoCancel(const NoCancel &) = delete;
  NoCancel &operator=(const NoCancel &) = delete;
};

}  // namespace pal
