// Resolver file contents for the Linux DNS configuration: the file we write in place of the host's
// resolv.conf (recognisable by its first line), and the backup record of the host's own file.
#pragma once

#include <string>
#include <vector>

// First line of every resolver file we write. A file that starts with it is ours, never the host's.
extern const char kResolvMarker[];
// First line of the backup record.
extern const char kResolvBackupMagic[];

// The marker line, then one "nameserver" line per entry that is an IPv4 or IPv6 address.
// Entries that are not addresses are left out (and listed in rejected when given).
std::string resolvBuildConfig(const std::vector<std::string>& servers, std::vector<std::string>* rejected = nullptr);

// True when the content starts with the marker line.
bool resolvIsOurs(const std::string& content);

// The host's resolver file as it was: either a regular file (its bytes and permission bits) or a
// symbolic link (its target text, as with systemd-resolved's stub file).
struct ResolvBackup {
  enum Kind { File, Symlink };
  Kind kind = File;
  unsigned mode = 0644;  // permission bits of a File
  std::string data;      // file bytes, or link target
};

// Record layout: the magic line, "file <octal mode>" or "symlink", then the raw data to the end.
std::string resolvEncodeBackup(const ResolvBackup& backup);
// False for anything that is not a complete record of that layout.
bool resolvParseBackup(const std::string& record, ResolvBackup& backup);
