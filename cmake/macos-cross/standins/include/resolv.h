// Stands in for the macOS SDK's <resolv.h> in the cross build only (make test-macos), whose
// toolchain does not ship it; a build on a Mac uses the SDK's own header. It declares exactly what
// the service uses: the resolver state, the server address union, and res_ninit, res_ndestroy and
// res_getservers under the res_9_ names the SDK's header maps them to (libresolv's symbols).
// Nothing built with it runs: the state's layout is opaque here, sized above the SDK's.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

struct __res_state {
  int64_t opaque[128];
};
typedef struct __res_state* res_state;

union res_sockaddr_union {
  struct sockaddr_in sin;
  struct sockaddr_in6 sin6;
  int64_t __align;
  char __space[128];
};

#define res_ninit res_9_ninit
#define res_ndestroy res_9_ndestroy
#define res_getservers res_9_getservers

#ifdef __cplusplus
extern "C" {
#endif
int res_9_ninit(res_state state);
void res_9_ndestroy(res_state state);
int res_9_getservers(res_state state, union res_sockaddr_union* servers, int count);
#ifdef __cplusplus
}
#endif
