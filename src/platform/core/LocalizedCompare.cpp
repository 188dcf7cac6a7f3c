#include "platform/core/LocalizedCompare.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <memory>
#include <mutex>

namespace platform {

namespace {

// One collator for the process, made on first use; ICU collators are not thread-safe,
// so comparisons take the lock.
std::mutex collatorLock;

icu::Collator* collator() {
    static std::unique_ptr<icu::Collator> shared = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C locale maps to ICU's POSIX order, which sorts every capital before every
        // small letter; file browsers use the root order there.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !made) return std::unique_ptr<icu::Collator>();
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    return shared.get();
}

}  // namespace

int localizedStandardCompare(std::string_view left, std::string_view right) {
    std::lock_guard lock(collatorLock);
    if (icu::Collator* ordered = collator()) {
        UErrorCode status = U_ZERO_ERROR;
        const auto result = ordered->compareUTF8(icu::StringPiece(left.data(), static_cast<int32_t>(left.size())),
                                                 icu::StringPiece(right.data(), static_cast<int32_t>(right.size())),
                                                 status);
        if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
    }
    return left.compare(right);
}

}  // namespace platform
