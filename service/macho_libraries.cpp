/*
 * Reads from raw bytes which files a Mach-O image makes the dynamic loader open, and tells system
 * library paths from others. parseMachOLibraries looks at the magic: a plain image goes straight
 * to parseThin, a universal one has each slice checked against the image's bounds and then parsed
 * in turn. Each offset and size from the image is compared with the bytes that remain before it is
 * used, and the first mismatch ends the parse with a reason.
 */
#include "service/macho_libraries.h"

#include <cstring>

namespace {

// Header magics as the first four bytes read little-endian; a byte-swapped value is an image of
// the other byte order.
constexpr uint32_t kMagic32 = 0xfeedface;
constexpr uint32_t kMagic64 = 0xfeedfacf;
constexpr uint32_t kCigam32 = 0xcefaedfe;
constexpr uint32_t kCigam64 = 0xcffaedfe;
// Universal (fat) headers are big-endian whatever the slices are.
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatMagic64 = 0xcafebabf;
constexpr size_t kMaxSlices = 64;

constexpr uint32_t kLoadDylinker = 0xe;
constexpr uint32_t kLoadDylib = 0xc;
constexpr uint32_t kLazyLoadDylib = 0x20;
constexpr uint32_t kLoadWeakDylib = 0x80000018;
constexpr uint32_t kReexportDylib = 0x8000001f;
constexpr uint32_t kLoadUpwardDylib = 0x80000023;

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t readBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

uint64_t readBe64(const uint8_t* p) { return static_cast<uint64_t>(readBe32(p)) << 32 | readBe32(p + 4); }

bool namesAFile(uint32_t command) {
  switch (command) {
    case kLoadDylinker:
    case kLoadDylib:
    case kLazyLoadDylib:
    case kLoadWeakDylib:
    case kReexportDylib:
    case kLoadUpwardDylib:
      return true;
    default:
      return false;
  }
}

bool parseThin(const uint8_t* data, size_t size, std::vector<std::string>& paths, std::string& error) {
  // 28 is the smaller of the two header sizes.
  if (size < 28) {
    error = "truncated header";
    return false;
  }
  uint32_t magic = readLe32(data);
  // A big-endian 32-bit image starts with fe ed fa ce; read as little-endian that is 0xcefaedfe,
  // which is kCigam32, so every later field is read big-endian.
  bool bigEndian = magic == kCigam32 || magic == kCigam64;
  if (magic != kMagic32 && magic != kMagic64 && !bigEndian) {
    error = "not a Mach-O image";
    return false;
  }
  auto read32 = [bigEndian](const uint8_t* p) { return bigEndian ? readBe32(p) : readLe32(p); };
  size_t headerSize = (magic == kMagic64 || magic == kCigam64) ? 32 : 28;
  if (size < headerSize) {
    error = "truncated header";
    return false;
  }
  uint32_t count = read32(data + 16);
  uint32_t commandBytes = read32(data + 20);
  if (commandBytes > size - headerSize) {
    error = "load commands run past the end of the image";
    return false;
  }
  const uint8_t* at = data + headerSize;
  size_t left = commandBytes;
  for (uint32_t i = 0; i < count; ++i) {
    // The count is not trusted by itself: left shrinks by at least 8 for each command, so a huge
    // count ends here instead of reading on.
    if (left < 8) {
      error = "more load commands than their size holds";
      return false;
    }
    uint32_t command = read32(at);
    uint32_t commandSize = read32(at + 4);
    // A size below 8 would not cover the two fields just read, and a size of 0 would never
    // advance.
    if (commandSize < 8 || commandSize > left) {
      error = "load command of a bad size";
      return false;
    }
    if (namesAFile(command)) {
      // Both command layouts start the name's offset (from the command's start) at byte 8.
      uint32_t offset = commandSize >= 12 ? read32(at + 8) : 0;
      // The offset field itself ends at byte 12, so a name can not start before that. A command
      // too short to hold the field got offset 0 and is refused here as well.
      if (offset < 12 || offset >= commandSize) {
        error = "library name outside its load command";
        return false;
      }
      const char* name = reinterpret_cast<const char*>(at + offset);
      // For a command of 56 bytes with offset 24, room is 32, so the name has at most 31
      // characters and a zero.
      size_t room = commandSize - offset;
      size_t length = strnlen(name, room);
      if (length == room) {
        error = "library name without its terminating zero";
        return false;
      }
      paths.emplace_back(name, length);
    }
    at += commandSize;
    left -= commandSize;
  }
  return true;
}

}  // namespace

bool parseMachOLibraries(const uint8_t* data, size_t size, std::vector<std::string>& paths, std::string& error) {
  if (size < 8) {
    error = "truncated header";
    return false;
  }
  uint32_t magic = readBe32(data);
  if (magic != kFatMagic && magic != kFatMagic64) {
    return parseThin(data, size, paths, error);
  }
  bool wide = magic == kFatMagic64;
  size_t entrySize = wide ? 32 : 20;
  uint32_t slices = readBe32(data + 4);
  if (slices == 0 || slices > kMaxSlices) {
    error = "universal image with " + std::to_string(slices) + " slices";
    return false;
  }
  // size is at least 8 here, so the subtraction can not wrap. Two narrow entries need 40 bytes
  // after the 8-byte header.
  if (slices * entrySize > size - 8) {
    error = "truncated universal header";
    return false;
  }
  for (uint32_t i = 0; i < slices; ++i) {
    const uint8_t* entry = data + 8 + i * entrySize;
    // Both layouts put the offset at byte 8; in the wide one it takes 8 bytes, which moves the
    // length from byte 12 to 16.
    uint64_t offset = wide ? readBe64(entry + 8) : readBe32(entry + 8);
    uint64_t length = wide ? readBe64(entry + 16) : readBe32(entry + 12);
    // Written as a subtraction because offset + length could overflow. With size 100 and offset
    // 90, a length of 20 exceeds the 10 bytes left and is refused.
    if (offset > size || length > size - offset) {
      error = "slice outside the image";
      return false;
    }
    const uint8_t* slice = data + offset;
    // A slice shorter than 4 bytes skips this test and is refused by parseThin as truncated.
    if (length >= 4 && (readBe32(slice) == kFatMagic || readBe32(slice) == kFatMagic64)) {
      error = "universal image inside a slice";
      return false;
    }
    if (!parseThin(slice, static_cast<size_t>(length), paths, error)) {
      error = "slice " + std::to_string(i) + ": " + error;
      return false;
    }
  }
  return true;
}

bool isSystemLibraryPath(const std::string& path) {
  // The closing slash is part of each prefix, so "/usr/library/x" does not match.
  if (path.compare(0, 9, "/usr/lib/") != 0 && path.compare(0, 16, "/System/Library/") != 0) {
    return false;
  }
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string component = path.substr(start, end - start);
    // Components are compared whole: "/usr/lib/../x" is refused, while "/usr/lib/..x" passes.
    if (component == "." || component == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}
