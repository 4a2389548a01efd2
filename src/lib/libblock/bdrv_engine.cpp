/* Helpers of the engine drivers (qnz, vdi, qnsd): see bdrv_engine.h. */
#include "libblock/bdrv_engine.h"

#include <strings.h>

#include <string_view>

#include "libpal/string/url.h"

int bdrv_probe_file_ext(const char *url, const char *ext)
{
  if (str_url_type(url) != STR_URL_TYPE_FILE) return -1;
  char path[STR_URL_BUF_SIZE];
  if (url_get_path(url, path, sizeof path) != 0) return -1;
  const std::string_view p(path), e(ext);
  // The length test must come first: for path "a" and ext ".vdi" the pointer would start three
  // bytes before path. Only the tail is compared, so "/d/X.VDI" matches ".vdi".
  return p.size() >= e.size() && strcasecmp(p.data() + p.size() - e.size(), ext) == 0 ? 0 : -1;
}

int bdrv_not_supported(bd_ctx *ctx)
{
  BD_ERR(ctx, VERR_NOT_SUPPORTED, "Not supported.");
  return -1;
}
