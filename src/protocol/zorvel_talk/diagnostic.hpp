#pragma once
// The fixed diagnostic texts of the system: one line each, written with a
// single write() so that lines of different threads never interleave.
#include <string_view>
#include <unistd.h>

namespace zorvel_talk {

void write_line(std::string_view text, int fd = STDERR_FILENO);

} // namespace zorvel_talk
