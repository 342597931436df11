/*
 * Builds and recognises the resolver text, and turns the host's saved file or link into a text
 * record and back. The builder and the ownership check share the marker line, and the encoder and
 * parser share the magic line, so the two sides of each pair have to change together. It all works
 * on strings in memory; reading and writing the files is left to the caller.
 */
#include "hostnet/dns/resolv_conf.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

const char kResolvMarker[] = "# norvane-svc: temporary resolver settings while the VPN is connected; "
                             "the host's own file is restored when it ends";
const char kResolvBackupMagic[] = "# norvane-svc resolver backup 1";

namespace {

bool isIpAddress(const std::string& text) {
  // inet_pton stops at the first NUL, so without this check an address followed by NUL and more
  // bytes would pass and be written out whole.
  if (text.empty() || text.find('\0') != std::string::npos) {
    return false;
  }
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Takes one line (without its "\n") from the front of text at pos; false when there is no "\n".
bool takeLine(const std::string& text, size_t& pos, std::string& line) {
  size_t end = text.find('\n', pos);
  if (end == std::string::npos) {
    return false;
  }
  line = text.substr(pos, end - pos);
  pos = end + 1;
  return true;
}

}  // namespace

std::string resolvBuildConfig(const std::vector<std::string>& servers, std::vector<std::string>* rejected) {
  std::string out = std::string(kResolvMarker) + "\n";
  for (const std::string& server : servers) {
    if (isIpAddress(server)) {
      out += "nameserver " + server + "\n";
    } else if (rejected != nullptr) {
      rejected->push_back(server);
    }
  }
  return out;
}

bool resolvIsOurs(const std::string& content) {
  // Without a line break, find gives npos and substr takes the whole content, so a bare marker
  // still counts as ours.
  std::string first = content.substr(0, content.find('\n'));
  return first == kResolvMarker;
}

std::string resolvEncodeBackup(const ResolvBackup& backup) {
  std::string out = std::string(kResolvBackupMagic) + "\n";
  if (backup.kind == ResolvBackup::Symlink) {
    out += "symlink\n";
  } else {
    char line[32];
    // The mask drops the file type, so 0100644 prints as "0644". The parser relies on these four
    // digits: it takes only a nine-character line.
    snprintf(line, sizeof(line), "file %04o\n", backup.mode & 07777u);
    out += line;
  }
  out += backup.data;
  return out;
}

bool resolvParseBackup(const std::string& record, ResolvBackup& backup) {
  size_t pos = 0;
  std::string line;
  if (!takeLine(record, pos, line) || line != kResolvBackupMagic) {
    return false;
  }
  if (!takeLine(record, pos, line)) {
    return false;
  }
  ResolvBackup parsed;
  if (line == "symlink") {
    parsed.kind = ResolvBackup::Symlink;
    parsed.data = record.substr(pos);
    // A link target is one non-empty path without NUL or line breaks.
    if (parsed.data.empty() || parsed.data.find_first_of(std::string("\0\n", 2)) != std::string::npos) {
      return false;
    }
  } else if (line.size() == 9 && line.compare(0, 5, "file ") == 0) {
    unsigned mode = 0;
    for (size_t i = 5; i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '7') {
        return false;
      }
      // For "0644" the value runs 0, 6, 52, 420, and 420 is octal 0644.
      mode = mode * 8 + static_cast<unsigned>(line[i] - '0');
    }
    parsed.kind = ResolvBackup::File;
    parsed.mode = mode;
    parsed.data = record.substr(pos);
  } else {
    return false;
  }
  // Assigned only now, so a rejected record leaves the caller's backup as it was.
  backup = parsed;
  return true;
}
