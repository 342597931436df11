// Mach-O images built byte by byte from the documented layouts (mach-o/loader.h, mach-o/fat.h):
// a header and load commands, thin or universal, for the tests of the load-command reader and of
// the installation's library check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kLcSegment64 = 0x19;
constexpr uint32_t kLcLoadDylinker = 0xe;
constexpr uint32_t kLcLoadDylib = 0xc;
constexpr uint32_t kLcLazyLoadDylib = 0x20;
constexpr uint32_t kLcLoadWeakDylib = 0x80000018;
constexpr uint32_t kLcReexportDylib = 0x8000001f;
constexpr uint32_t kLcLoadUpwardDylib = 0x80000023;
constexpr uint32_t kLcRpath = 0x8000001c;

struct MachOCommand {
  uint32_t command;
  std::string name;  // the library, linker or search path; unused by a segment
};

inline void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void writeBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A thin image: mach_header(_64) then the commands, each padded to 8 (64-bit) or 4 bytes.
inline std::vector<uint8_t> machOImage(const std::vector<MachOCommand>& commands, bool wide, bool bigEndian) {
  auto put = [bigEndian](std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[4];
    (bigEndian ? writeBe32 : writeLe32)(bytes, v);
    out.insert(out.end(), bytes, bytes + 4);
  };
  const size_t align = wide ? 8 : 4;
  std::vector<uint8_t> body;
  for (const MachOCommand& c : commands) {
    std::vector<uint8_t> command;
    put(command, c.command);
    put(command, 0);  // size, filled in below
    if (c.command == kLcSegment64) {
      command.resize(72, 0);
    } else {
      bool dylib = c.command != kLcLoadDylinker && c.command != kLcRpath;
      uint32_t offset = dylib ? 24 : 12;
      put(command, offset);
      if (dylib) {
        put(command, 2);           // timestamp
        put(command, 0x10000);     // current version
        put(command, 0x10000);     // compatibility version
      }
      command.insert(command.end(), c.name.begin(), c.name.end());
      command.push_back(0);
      command.resize((command.size() + align - 1) / align * align, 0);
    }
    (bigEndian ? writeBe32 : writeLe32)(&command[4], static_cast<uint32_t>(command.size()));
    body.insert(body.end(), command.begin(), command.end());
  }
  std::vector<uint8_t> image;
  put(image, wide ? 0xfeedfacf : 0xfeedface);
  put(image, wide ? 0x01000007 : 7);  // x86_64 or i386
  put(image, 3);
  put(image, 2);  // an executable
  put(image, static_cast<uint32_t>(commands.size()));
  put(image, static_cast<uint32_t>(body.size()));
  put(image, 0);
  if (wide) put(image, 0);
  image.insert(image.end(), body.begin(), body.end());
  return image;
}

// A universal image holding the slices, each at a 16-byte boundary.
inline std::vector<uint8_t> universalImage(const std::vector<std::vector<uint8_t>>& slices, bool wide) {
  const size_t entrySize = wide ? 32 : 20;
  std::vector<uint8_t> image(8 + entrySize * slices.size(), 0);
  writeBe32(&image[0], wide ? 0xcafebabf : 0xcafebabe);
  writeBe32(&image[4], static_cast<uint32_t>(slices.size()));
  for (size_t i = 0; i < slices.size(); ++i) {
    image.resize((image.size() + 15) / 16 * 16, 0);
    uint8_t* entry = &image[8 + entrySize * i];
    writeBe32(entry, 0x01000007);
    writeBe32(entry + 4, 3);
    uint32_t offset = static_cast<uint32_t>(image.size()), size = static_cast<uint32_t>(slices[i].size());
    if (wide) {
      writeBe32(entry + 12, offset);
      writeBe32(entry + 20, size);
      writeBe32(entry + 24, 4);
    } else {
      writeBe32(entry + 8, offset);
      writeBe32(entry + 12, size);
      writeBe32(entry + 16, 4);
    }
    image.insert(image.end(), slices[i].begin(), slices[i].end());
  }
  return image;
}
