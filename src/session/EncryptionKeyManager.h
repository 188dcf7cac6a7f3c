#pragma once

#include <memory>

// The session key pair. This build generates none, so the manager is absent and the
// session messages "getEncryptionKey" and "SessionChanged" are not registered.
class EncryptionKeyManager {
public:
    static std::unique_ptr<EncryptionKeyManager> make() { return nullptr; }
};
