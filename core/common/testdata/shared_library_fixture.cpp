// A tiny library for the shared-library tests. It is built twice, as two
// files whose FIXTURE_NAME differs, so that a test can see which copy's
// definition a call was bound to.

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

FIXTURE_EXPORT const char* talvern_fixture_name() { return FIXTURE_NAME; }

// Calls talvern_fixture_name through its interposable name: without deep
// binding a copy loaded earlier with global visibility answers; with deep
// binding this library's own definition does.
FIXTURE_EXPORT const char* talvern_fixture_bound_name() { return talvern_fixture_name(); }
