// norvane-macho-check FILE...: the check "norvane-svc install" makes of the image it copies, run on
// each Mach-O file given (thin or universal), and stricter: every library and the dynamic linker
// it names must be the system's own. Lists the names it read; exits 1 when a file fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "service/macho_libraries.h"
#include "service/self_install.h"

namespace {

// Far above any build of the service; a bound on what is read into memory.
constexpr size_t kMaxImageBytes = 256 * 1024 * 1024;

bool readImage(int fd, std::vector<uint8_t>& bytes, std::string& error) {
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = strerror(errno);
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (bytes.size() + static_cast<size_t>(n) > kMaxImageBytes) {
      error = "larger than " + std::to_string(kMaxImageBytes) + " bytes";
      return false;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

// 0 when the file passes; its findings go to the standard streams.
int checkFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "%s: %s\n", path, strerror(errno));
    return 1;
  }
  std::string problem = imageLibraryProblem(fd);
  std::vector<uint8_t> bytes;
  std::string error;
  bool read = readImage(fd, bytes, error);
  close(fd);
  if (!problem.empty()) {
    fprintf(stderr, "%s: the installation refuses it: %s\n", path, problem.c_str());
    return 1;
  }
  if (!read) {
    fprintf(stderr, "%s: %s\n", path, error.c_str());
    return 1;
  }
  std::vector<std::string> libraries;
  if (!parseMachOLibraries(bytes.data(), bytes.size(), libraries, error)) {
    fprintf(stderr, "%s: %s\n", path, error.c_str());
    return 1;
  }
  if (libraries.empty()) {
    fprintf(stderr, "%s: names no library and no dynamic linker\n", path);
    return 1;
  }
  int status = 0;
  printf("%s:\n", path);
  for (const std::string& library : libraries) {
    bool system = isSystemLibraryPath(library);
    printf("  %s%s\n", library.c_str(), system ? "" : "  (not the system's)");
    if (!system) {
      status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: norvane-macho-check FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (checkFile(argv[i]) != 0) {
      status = 1;
    }
  }
  return status;
}
