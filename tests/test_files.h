// Scratch files and environment variables for the tests, the fixture writers and the
// benchmarks. Header-only, and free of any test framework so that benchmark programs
// can use it too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace test_helpers {

// Sets a variable, or removes it when value is null.
inline void set_env(const char *name, const char *value) {
#if defined(_WIN32)
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// Where the tests write: MELVANTA_TEST_TMP (CTest sets it), or a folder in the system's
// temporary directory when a program is run by hand. Created when missing.
inline std::filesystem::path tmp_root() {
  const char *t = getenv("MELVANTA_TEST_TMP");
  std::filesystem::path p =
      (t && *t) ? std::filesystem::path(t) : std::filesystem::temp_directory_path() / "melvanta-tests";
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
}

// A folder that every test of a suite shares; created when missing, kept as it is.
inline std::string scratch_root(const std::string &suite) {
  std::filesystem::path p = tmp_root() / suite;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p.generic_string();
}

// Whether the file holds exactly these bytes (false when it cannot be read).
inline bool file_holds(const std::string &path, const void *data, size_t size) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != size || ec) return false;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  if (size > 0 && !in.read(bytes.data(), (std::streamsize)size)) return false;
  return size == 0 || memcmp(bytes.data(), data, size) == 0;
}

// Writes bytes to a file under a temporary name and renames it into place, so that a
// test running in parallel that reads the same file never sees it half written. A file
// that holds these bytes already is left alone: the programs of a suite run side by
// side and write the same shared fixtures, and under Wine a rename over a file makes
// another process's open of it fail for that moment (a sharing violation).
inline bool write_file(const std::string &path, const void *data, size_t size) {
  if (file_holds(path, data, size)) return true;
  std::string tmp = path + ".tmp" + std::to_string(std::random_device{}());
  FILE *fp = fopen(tmp.c_str(), "wb");
  if (!fp) return false;
  bool ok = fwrite(data, 1, size, fp) == size;
  ok = fclose(fp) == 0 && ok;
  std::error_code ec;
  // Another program may have written the same bytes meanwhile.
  if (ok && file_holds(path, data, size)) {
    std::filesystem::remove(tmp, ec);
    return true;
  }
  if (ok) std::filesystem::rename(tmp, path, ec);
  if (!ok || ec) std::filesystem::remove(tmp, ec);
  return ok && !ec;
}
inline bool write_file(const std::string &path, const std::string &bytes) {
  return write_file(path, bytes.data(), bytes.size());
}
inline bool write_file(const std::string &path, const char *text) {
  return write_file(path, text, strlen(text));
}
template <typename Byte>
inline bool write_file(const std::string &path, const std::vector<Byte> &bytes) {
  static_assert(sizeof(Byte) == 1, "bytes");
  return write_file(path, bytes.data(), bytes.size());
}

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text as a Windows program writes it (CR LF line ends) with plain LF line ends.
inline std::string without_cr(const std::string &s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

}  // namespace test_helpers
