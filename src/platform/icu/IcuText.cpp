#include "platform/core/TextAndTime.h"

#include <unicode/brkiter.h>
#include <unicode/timezone.h>
#include <unicode/utext.h>

#include <memory>
#include <mutex>

namespace platform {

std::vector<std::size_t> characterEnds(std::string_view utf8) {
    std::vector<std::size_t> ends;
    if (utf8.empty()) return ends;
    UErrorCode status = U_ZERO_ERROR;
    // UText over the UTF-8 bytes: the iterator's positions are byte offsets.
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator) {
        utext_close(text);
        // Without ICU's data every byte counts: never more characters kept than asked.
        for (std::size_t end = 1; end <= utf8.size(); ++end) ends.push_back(end);
        return ends;
    }
    iterator->setText(text, status);
    iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        ends.push_back(static_cast<std::size_t>(end));
    }
    iterator.reset();
    utext_close(text);
    return ends;
}

std::string currentTimeZoneIdentifier() {
    // ICU's host detection fills a buffer of its own without a lock (it leaves that to
    // its callers), and concurrent server checks ask from several pool threads at once.
    static std::mutex detection;
    std::unique_lock lock(detection);
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    lock.unlock();
    icu::UnicodeString id;
    if (zone) zone->getID(id);
    std::string text;
    id.toUTF8String(text);
    if (text.empty() || text == "Etc/Unknown") return "UTC";
    return text;
}

}  // namespace platform
