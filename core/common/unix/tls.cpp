#include "common/tls.h"

#include <limits>

#include "common/assert.h"

namespace Common {

int32_t Tls::Alloc(Destructor destructor) {
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) {
    return OUT_OF_INDEXES;
  }
  if (key > static_cast<pthread_key_t>(std::numeric_limits<int32_t>::max())) {
    pthread_key_delete(key);  // not expressible as an index
    return OUT_OF_INDEXES;
  }
  return static_cast<int32_t>(key);
}

bool Tls::Free(int32_t key) {
  TALVERN_ASSERT(key != Common::Tls::OUT_OF_INDEXES);
  // A key that was never created is undefined for the system call; the
  // index that names none is answered here.
  if (key == OUT_OF_INDEXES) {
    return false;
  }
  return pthread_key_delete(static_cast<pthread_key_t>(key)) == 0;
}

void* Tls::GetValue(int32_t key) {
  TALVERN_ASSERT(key != Common::Tls::OUT_OF_INDEXES);
  if (key == OUT_OF_INDEXES) {
    return nullptr;
  }
  return pthread_getspecific(static_cast<pthread_key_t>(key));
}

}  // namespace Common
