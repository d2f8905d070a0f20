#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace logtest {

// Sets (or unsets) an environment variable for a test's scope and restores it afterwards.
class ScopedEnvironment {
public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnvironment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
  const char* name_;
  std::optional<std::string> old_;
};

// Points standard error at a fresh temporary file while alive; `text()` reads what was written.
class StandardErrorFile {
public:
  StandardErrorFile() {
    file_ = std::tmpfile();
    EXPECT_NE(file_, nullptr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StandardErrorFile() {
    restore();
    std::fclose(file_);
  }

  std::string text() {
    restore();
    std::string contents;
    char buffer[4096];
    std::size_t n = 0;
    std::rewind(file_);
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
      contents.append(buffer, n);
    }
    return contents;
  }

private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

} // namespace logtest
