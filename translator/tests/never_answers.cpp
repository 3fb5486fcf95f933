// Preloaded into the service by end-to-end tests: a name lookup of
// "never-answers.test" blocks for ever, as with a DNS server that swallows
// every query; every other name goes to the system's resolver.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node && std::strcmp(node, "never-answers.test") == 0)
    for (;;) pause();
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}
