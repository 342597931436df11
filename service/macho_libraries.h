// The libraries a Mach-O image has the dynamic loader map, read from its load commands, and which
// of them the system itself provides. Platform-free: the installation reads the image it copied and
// hands the bytes here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Appends to paths the name in every load command that makes dyld open a file: the dynamic linker
// (LC_LOAD_DYLINKER) and each library (LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB,
// LC_LAZY_LOAD_DYLIB, LC_LOAD_UPWARD_DYLIB), in the order of the commands. A universal image
// contributes every slice's names, slice after slice. False with a reason in error when the bytes
// are not a whole, well-formed image of either kind (paths may then hold a part).
bool parseMachOLibraries(const uint8_t* data, size_t size, std::vector<std::string>& paths, std::string& error);

// True for an absolute path inside the system's own library folders (/usr/lib/, /System/Library/)
// without "." or ".." components: those come from the sealed system volume or dyld's shared cache.
bool isSystemLibraryPath(const std::string& path);
