// Writing a whole buffer to a descriptor.
#pragma once

#include <cstddef>
#include <string>

// Writes all length bytes, going on after short writes and EINTR. False with errno set on a
// failure (EIO when the descriptor took nothing).
bool writeAll(int fd, const void* data, size_t length);

inline bool writeAll(int fd, const std::string& data) { return writeAll(fd, data.data(), data.size()); }
