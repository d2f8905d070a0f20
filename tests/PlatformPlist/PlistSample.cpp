// Prints what the running program reads from its own embedded lists, one "name=value" per line.
#include "Platform/Plist/Bundle.hpp"

#include <cstdio>
#include <string>

namespace {

void print(const char* name, const std::optional<std::string>& value) {
  std::printf("%s=%s\n", name, value ? value->c_str() : "(none)");
}

} // namespace

int main() {
  const Foundation::Bundle& bundle = Foundation::Bundle::main();
  print("version", bundle.bundleVersion());
  print("identifier", bundle.infoDictionaryValue("CFBundleIdentifier"));
  print("label", bundle.launchdValue("Label"));
  if (!bundle.infoDictionary()) {
    std::printf("infoError=%d\n", static_cast<int>(bundle.infoDictionary().error().code));
  }
  return 0;
}
