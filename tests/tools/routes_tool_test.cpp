// norvane-routes, run as a program: arguments, standard input, standard output, exit status.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Result of one run. A status of -1 means the tool was not run or did not exit normally.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Returns the whole file, or an empty string if it can not be opened; a caller can not tell that
// from an empty file.
std::string readFile(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// Runs the tool through the shell with its three streams tied to files. The arguments go in
// unquoted, so the shell splits them at blanks and "" passes none. The process id keeps parallel
// test processes apart, but calls within one process reuse the same names and must not overlap.
Outcome runTool(const std::string& args, const std::string& input) {
  Outcome o;
  std::string bin = std::string(NORVANE_BIN_DIR) + "/norvane-routes";
  struct stat st;
  if (stat(bin.c_str(), &st) != 0) {
    ADD_FAILURE() << bin << " is missing: build the norvane-routes target";
    return o;
  }
  std::string base = "/tmp/nvroutes-tool-" + std::to_string(getpid());
  std::string in = base + ".in", out = base + ".out", err = base + ".err";
  FILE* f = fopen(in.c_str(), "wb");
  if (f == nullptr) return o;
  fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  std::string cmd = bin + " " + args + " <" + in + " >" + out + " 2>" + err;
  int rc = system(cmd.c_str());
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.out = readFile(out);
  o.err = readFile(err);
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(err.c_str());
  return o;
}

// Splits at line feeds without adding an empty piece for a final one: "a\n" gives one line, empty
// text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    v.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

TEST(RoutesTool, PrintsTheGeneratedList) {
  struct Case {
    const char* args;
    const char* input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"--mode i --server 203.0.114.9", "8.8.8.0/24\n", {"8.8.8.0/24"}},
      {"--mode=i", "# office\n20.20.0.0 255.255.0.0\n\n1.2.3.4 255.0.255.0", {"1.2.3.0/24", "20.20.0.0/16"}},
      {"--mode i --dns 10.1.1.1,8.8.8.8", "", {"8.8.8.8/32", "10.1.1.1/32"}},
      {"--mode i --server 8.8.4.4", "8.8.4.0/29\n",
       {"8.8.4.0/30", "8.8.4.5/32", "8.8.4.6/31"}},
      {"--mode e", "0.0.0.0/0\n", {}},
  };
  for (const Case& c : cases) {
    Outcome o = runTool(c.args, c.input);
    EXPECT_EQ(o.status, 0) << c.args << ": " << o.err;
    EXPECT_EQ(lines(o.out), c.expected) << c.args;
  }
}

TEST(RoutesTool, ExcludeModeAndLimit) {
  Outcome all = runTool("--mode e --server 8.8.4.4", "");
  ASSERT_EQ(all.status, 0) << all.err;
  auto list = lines(all.out);
  EXPECT_EQ(list.front(), "1.0.0.0/8");
  // The server's direct neighbour has to be listed alone, because the /31 holding both would cover
  // the server.
  EXPECT_NE(std::find(list.begin(), list.end(), "8.8.4.5/32"), list.end());
  EXPECT_EQ(std::find(list.begin(), list.end(), "8.8.4.4/32"), list.end());

  // 3000 hosts in distinct /20 regions: the default limit keeps one prefix each, a limit of 600 merges.
  std::string input;
  for (int i = 0; i < 3000; ++i) input += "11." + std::to_string(i % 250) + "." + std::to_string(i / 250 * 20) + ".1/32\n";
  Outcome wide = runTool("--mode i", input);
  Outcome tight = runTool("--mode i --limit 600", input);
  ASSERT_EQ(wide.status, 0);
  ASSERT_EQ(tight.status, 0);
  EXPECT_EQ(lines(wide.out).size(), 3000u);
  EXPECT_LE(lines(tight.out).size(), 600u);
  // Empty output would also satisfy the upper bound.
  EXPECT_GT(lines(tight.out).size(), 0u);
}

TEST(RoutesTool, BadArgumentsFailWithNothingOnStandardOutput) {
  for (const char* args : {"", "--mode", "--mode x", "--mode i --limit abc", "--mode i --limit -5",
                           "--mode i --limit 99999999999", "--mode i --bogus 1", "--server 1.2.3.4"}) {
    // The input is valid, so only the arguments can cause the failure.
    Outcome o = runTool(args, "8.8.8.0/24\n");
    EXPECT_NE(o.status, 0) << args;
    EXPECT_EQ(o.out, "") << args;
    EXPECT_NE(o.err.find("usage: norvane-routes"), std::string::npos) << args;
  }
}

}  // namespace
