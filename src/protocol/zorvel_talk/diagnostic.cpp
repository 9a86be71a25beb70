/*
 * Appends a newline and sends the whole line with one write() call, discarding its result.
 */
#include "zorvel_talk/diagnostic.hpp"

#include <string>

namespace zorvel_talk {

void write_line(std::string_view text, int fd) {
    std::string line(text);
    line += '\n';
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
}

} // namespace zorvel_talk
