// The Mach-O load-command reader on images built here byte by byte: thin and universal, both byte
// orders, and the ways a header or a command can be cut or lie about its sizes.
#include "service/macho_libraries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/macho_image.h"

namespace {

TEST(MachOLibraries, ThinImagesListEveryFileDyldOpensInOrder) {
  // The paths must come back in this order. The segment and the search path add nothing, so eight
  // commands give six paths.
  const std::vector<MachOCommand> commands = {
      {kLcLoadDylinker, "/usr/lib/dyld"},
      {kLcSegment64, ""},  // commands that name no file are stepped over
      {kLcLoadDylib, "/usr/lib/libSystem.B.dylib"},
      {kLcLoadWeakDylib, "@rpath/libweak.dylib"},
      {kLcReexportDylib, "/opt/homebrew/lib/libevent.dylib"},
      {kLcLazyLoadDylib, "/usr/local/lib/liblazy.dylib"},
      {kLcLoadUpwardDylib, "/Library/up.dylib"},
      {kLcRpath, "/opt/homebrew/lib"},  // a search path, not a file
  };
  const std::vector<std::string> expected = {"/usr/lib/dyld", "/usr/lib/libSystem.B.dylib", "@rpath/libweak.dylib",
                                             "/opt/homebrew/lib/libevent.dylib", "/usr/local/lib/liblazy.dylib",
                                             "/Library/up.dylib"};
  // Width and byte order vary separately over the same commands, so a field read at the wrong
  // offset or left unswapped shows up under the trace of the combination it breaks.
  for (bool wide : {true, false}) {
    for (bool bigEndian : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "64-bit" : "32-bit") + (bigEndian ? ", big-endian" : ", little-endian"));
      std::vector<uint8_t> image = machOImage(commands, wide, bigEndian);
      std::vector<std::string> paths;
      std::string error;
      ASSERT_TRUE(parseMachOLibraries(image.data(), image.size(), paths, error)) << error;
      EXPECT_EQ(paths, expected);
    }
  }
}

// The slices name different libraries, so a reader that stopped after the first one would fail.
// Only the outer table changes with wide; both slices stay 64-bit and little-endian.
TEST(MachOLibraries, UniversalImagesListEverySlice) {
  std::vector<uint8_t> intel = machOImage({{kLcLoadDylib, "/usr/lib/libSystem.B.dylib"}}, true, false);
  std::vector<uint8_t> arm = machOImage({{kLcLoadDylib, "/opt/homebrew/lib/libmbedcrypto.dylib"}}, true, false);
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "fat64" : "fat");
    std::vector<uint8_t> image = universalImage({intel, arm}, wide);
    std::vector<std::string> paths;
    std::string error;
    ASSERT_TRUE(parseMachOLibraries(image.data(), image.size(), paths, error)) << error;
    EXPECT_EQ(paths, (std::vector<std::string>{"/usr/lib/libSystem.B.dylib", "/opt/homebrew/lib/libmbedcrypto.dylib"}));
  }
}

TEST(MachOLibraries, MalformedImagesAreRefusedWithAReason) {
  const std::vector<uint8_t> good = machOImage({{kLcLoadDylib, "/usr/lib/libz.1.dylib"}}, true, false);
  // Offsets into the 64-bit header and the one command that follows it at byte 32.
  const size_t ncmds = 16, sizeofcmds = 20, cmdsize = 32 + 4, nameOffset = 32 + 8;
  // Returns a changed copy, so good stays usable for the next case. The value is stored lowest
  // byte first, as the image is little-endian: with(ncmds, 2) puts 02 00 00 00 at bytes 16 to 19.
  auto with = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> image = good;
    for (size_t i = 0; i < 4; ++i) image.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    return image;
  };
  std::vector<uint8_t> unterminated = good;
  // The name starts 24 bytes into the command. Overwriting everything from there to the end also
  // removes the zero and any padding, so the search for a terminator has to stop at the command's
  // end.
  for (size_t i = 32 + 24; i < unterminated.size(); ++i) unterminated[i] = 'x';
  // The single slice of the outer image is itself a universal image, which must be refused rather
  // than followed inwards.
  std::vector<uint8_t> nested = universalImage({universalImage({good}, false)}, false);
  std::vector<uint8_t> outside = universalImage({good}, false);
  // The universal header takes 8 bytes and the offset is the third word of the entry after it, so
  // it lies at byte 16. It is big-endian whatever the slice's own order. Set to the file's size,
  // it makes the slice begin where the file ends.
  writeBe32(&outside[8 + 8], static_cast<uint32_t>(outside.size()));  // the slice's offset
  std::vector<uint8_t> tooMany = universalImage({good}, false);
  // Only the count at byte 4 changes; the file still holds one slice. The expected reason names
  // the count itself.
  writeBe32(&tooMany[4], 65);

  // The reason is one piece of the error text and is searched for, so the words around it may
  // change without breaking the case.
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    const char* reason;
  } cases[] = {
      {"empty", {}, "truncated header"},
      {"a header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 30), "truncated header"},
      {"an ELF file", {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "not a Mach-O image"},
      {"commands larger than the file", with(sizeofcmds, static_cast<uint32_t>(good.size())), "past the end"},
      {"more commands than their bytes", with(ncmds, 2), "more load commands"},
      {"a command of size 0", with(cmdsize, 0), "bad size"},
      {"a command past the commands' size", with(cmdsize, 4096), "bad size"},
      {"a name offset inside the command header", with(nameOffset, 8), "outside its load command"},
      {"a name offset past the command", with(nameOffset, 4096), "outside its load command"},
      {"a name without its zero", unterminated, "terminating zero"},
      {"a slice outside the file", outside, "slice outside"},
      {"a universal image inside a slice", nested, "inside a slice"},
      {"65 slices", tooMany, "65 slices"},
      {"no slices", {0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 0}, "0 slices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> paths;
    std::string error;
    EXPECT_FALSE(parseMachOLibraries(c.image.data(), c.image.size(), paths, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// Folders match as whole names, so /usr/libexec and /System/LibraryX do not pass on a shared
// beginning. A path with a . or .. part is turned down even where it would stay inside the folder,
// as /usr/lib/./libz.dylib would.
TEST(MachOLibraries, OnlyTheSystemFoldersAreTheSystems) {
  const struct {
    const char* path;
    bool system;
  } cases[] = {
      {"/usr/lib/libSystem.B.dylib", true},
      {"/usr/lib/dyld", true},
      {"/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", true},
      {"/usr/local/lib/libevent.dylib", false},  // Homebrew's prefix on Intel
      {"/opt/homebrew/opt/mbedtls@3/lib/libmbedcrypto.3.6.0.dylib", false},
      {"/usr/lib/../local/lib/libevent.dylib", false},
      {"/usr/lib/./libz.dylib", false},
      {"/usr/libexec/x.dylib", false},
      {"@rpath/libSystem.B.dylib", false},
      {"usr/lib/libz.dylib", false},
      {"/System/LibraryX/y.dylib", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSystemLibraryPath(c.path), c.system) << c.path;
  }
}

}  // namespace
