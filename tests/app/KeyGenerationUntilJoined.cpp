// Preloaded into the application by a test: the session key's generation ends only once
// something waits for the thread that generates it to end, as on a machine so slow that
// the application's exit comes first. Any other program it is loaded into is unchanged.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

std::mutex mutex;
std::condition_variable joined;
std::optional<pthread_t> generating;
bool isJoined = false;

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int EVP_PKEY_generate(EVP_PKEY_CTX* context, EVP_PKEY** key) {
    static const auto generate = next<int (*)(EVP_PKEY_CTX*, EVP_PKEY**)>("EVP_PKEY_generate");
    {
        std::unique_lock lock(mutex);
        if (!generating) {
            generating = ::pthread_self();
            joined.wait(lock, [] { return isJoined; });
        }
    }
    return generate(context, key);
}

extern "C" __attribute__((visibility("default"))) int pthread_join(pthread_t thread, void** result) {
    static const auto join = next<int (*)(pthread_t, void**)>("pthread_join");
    {
        std::lock_guard lock(mutex);
        if (generating && ::pthread_equal(*generating, thread)) {
            isJoined = true;
            joined.notify_all();
        }
    }
    return join(thread, result);
}
