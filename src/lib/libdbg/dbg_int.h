/* Private to the debug shell modules: the client's splitting of a command
 * text into single commands, and the stop test of the terminal session. */
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace dbgsh {

constexpr const char *kTagLoop = "mish";
constexpr const char *kTag = "dbg";

/* Fields of text at ';' outside quotes (any quote character opens a section
 * and the next one closes it, as the shell splits a line). With an odd number
 * of quote characters the text is one field: the shell then refuses it with
 * one reply, as it would refuse the whole line. Fields keep their blanks. */
std::vector<std::string> split_commands(const char *text);

/* An HTTP request line ("METHOD SP target SP HTTP/d.d") or a header line a
 * browser sends ("Host:", "Origin:", "Content-Type:", "User-Agent:",
 * "Accept...:", ...): what a web page's form or script makes a browser send
 * to a line-based port. CRs are dropped already. */
bool http_line(std::string_view line);

/* An HTTP line, or one holding a control byte no typed line holds (TAB and
 * ESC aside): the first line of a TLS hello or another binary protocol. A
 * session that sends one is closed. */
bool foreign_line(std::string_view line);

/* True once the service's stop procedure has begun. */
bool stop_requested();

}  // namespace dbgsh
