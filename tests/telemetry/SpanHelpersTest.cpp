/*
 * Tests the span helpers against a global tracer provider, mostly through ScopedTracing and its
 * in-memory processor. The tests cover status on end, error attributes keyed by a caller-given
 * prefix, a separate trace per span, behaviour after the provider shuts down, and use from several
 * threads. They also step SpanProcessorSlot through placing, keeping, removing and shutdown. The
 * last tests cover the service version read from the bundle and the replacement of ill-formed
 * UTF-8 in span strings.
 */
#include "telemetry/OpenTelemetryManager.h"
#include "telemetry/SpanHelpers.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using tracing::findAttribute;

// With no provider set, the span does not record, so neither the error nor the start attributes
// land on it.
TEST(SpanHelpersTest, WithoutAPipelineSpansRecordNothing) {
    auto span = startSpan("KioskBridge.Query", {{"kiosk.query.type", "getAppInfo"}});
    EXPECT_FALSE(span->isRecording());
    recordError(span, platform::Error{"D", 1, "boom"}, "kiosk");
    endSpan(span);
    EXPECT_TRUE(span->snapshot().attributes.empty());
}

TEST(SpanHelpersTest, EndSpanSetsOkOnlyWhenNoStatusWasSet) {
    ScopedTracing tracing;
    auto plain = startSpan("A.Plain", {{"kiosk.flag", true}, {"kiosk.count", 3}, {"kiosk.text", "x"}});
    endSpan(plain);
    auto failed = startSpan("A.Failed");
    // The second argument is the attribute prefix, which gives loader.error and loader.error_type.
    recordError(failed, platform::Error{"NSURLErrorDomain", -1001, "The request timed out."}, "loader");
    endSpan(failed);

    auto spans = tracing.processor().spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "A.Plain");
    EXPECT_EQ(spans[0].status, tracing::StatusCode::Ok);
    EXPECT_EQ(spans[0].kind, tracing::SpanKind::Internal);
    EXPECT_TRUE(findAttribute(spans[0].attributes, "kiosk.flag")->asBool());
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.count")->asInt(), 3);
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.text")->asString(), "x");
    EXPECT_EQ(spans[0].scope.name, "ombrix-candidate");

    EXPECT_EQ(spans[1].status, tracing::StatusCode::Error);
    EXPECT_EQ(spans[1].statusDescription, "The request timed out.");
    EXPECT_EQ(findAttribute(spans[1].attributes, "loader.error")->asString(), "The request timed out.");
    // An error built with three fields reports the type PlatformError.
    EXPECT_EQ(findAttribute(spans[1].attributes, "loader.error_type")->asString(), "PlatformError");
}

TEST(SpanHelpersTest, ErrorWithoutADescriptionGetsTheGenericText) {
    ScopedTracing tracing;
    auto span = startSpan("A.B");
    // The fourth field is the error type, carried into kiosk.error_type.
    recordError(span, platform::Error{"OmbrixCandidate.OpenTelemetryManagerError", 0, "", "OpenTelemetryManagerError"},
                "kiosk");
    endSpan(span);
    auto data = tracing.processor().spans().at(0);
    // With an empty description, the text is built from the domain and code, using a curly
    // apostrophe (U+2019).
    EXPECT_EQ(data.statusDescription,
              "The operation couldn\u2019t be completed. (OmbrixCandidate.OpenTelemetryManagerError error 0.)");
    EXPECT_EQ(findAttribute(data.attributes, "kiosk.error_type")->asString(), "OpenTelemetryManagerError");
}

TEST(SpanHelpersTest, EverySpanIsTheRootOfATraceOfItsOwn) {
    ScopedTracing tracing;
    for (int i = 0; i < 50; ++i) endSpan(startSpan("A.B"));
    std::set<tracing::TraceId> traces;
    std::set<tracing::SpanId> spans;
    for (const auto& span : tracing.processor().spans()) {
        traces.insert(span.traceId);
        spans.insert(span.spanId);
        EXPECT_GE(span.endUnixNanos, span.startUnixNanos);
    }
    // Fifty spans ended one after another still give 50 distinct trace ids: none takes another as
    // its parent.
    EXPECT_EQ(traces.size(), 50u);
    EXPECT_EQ(spans.size(), 50u);
}

TEST(SpanHelpersTest, SpanEndingAfterItsProviderShutDownIsLost) {
    auto processor = std::make_shared<InMemorySpanProcessor>();
    auto provider = std::make_shared<tracing::SdkTracerProvider>(tracing::Resource{}, processor);
    tracing::setGlobalTracerProvider(provider);
    auto open = startSpan("A.Open");
    // The span was started before shutdown but ends after it, so the processor never gets it.
    provider->shutdown();
    endSpan(open);
    EXPECT_TRUE(processor->spans().empty());
    // A shut-down provider, still registered, hands out tracers that record nothing.
    EXPECT_FALSE(startSpan("A.Later")->isRecording());
    // Clears the global provider so later tests start without a pipeline.
    tracing::setGlobalTracerProvider(nullptr);
}

// What a slot does with each span that ends, step by step: to the processor in place;
// while it waits for the next processor, kept for it up to its limit, in order and ahead
// of later spans; emptied, nowhere.
TEST(SpanProcessorSlotTest, ASpanGoesToTheProcessorInPlaceWhenItEnds) {
    auto slot = std::make_shared<tracing::SpanProcessorSlot>();
    // Each span is created against the slot directly and ended at once.
    const auto end = [&](const std::string& name) { tracing::Span(name, tracing::SpanKind::Internal, {}, slot).end(); };
    const auto first = std::make_shared<InMemorySpanProcessor>();
    const auto second = std::make_shared<InMemorySpanProcessor>();
    const auto third = std::make_shared<InMemorySpanProcessor>();
    const auto names = [](const InMemorySpanProcessor& processor) {
        std::vector<std::string> found;
        for (const auto& span : processor.spans()) found.push_back(span.name);
        return found;
    };

    end("Nowhere.0");
    slot->place(first);
    end("A");
    // With a limit of 3, Kept.0 to Kept.2 are kept and Kept.3 and Kept.4 are lost. first gets
    // nothing more.
    slot->keepUntilPlaced(3);
    for (int i = 0; i < 5; ++i) end("Kept." + std::to_string(i));
    // Placing second hands over the kept spans in order, ahead of B.
    slot->place(second);
    end("B");
    slot->remove(first.get());  // not in place: changes nothing
    end("C");
    slot->keepUntilPlaced(3);
    end("Nowhere.1");
    // Shutdown discards Nowhere.1, which was waiting for a processor.
    slot->shutdown();
    end("Nowhere.2");
    // A slot that was shut down still accepts a new processor, so D reaches third.
    slot->place(third);
    end("D");
    slot->remove(third.get());
    end("Nowhere.3");

    using Names = std::vector<std::string>;
    EXPECT_EQ(names(*first), Names{"A"});
    EXPECT_EQ(names(*second), (Names{"Kept.0", "Kept.1", "Kept.2", "B", "C"}));
    EXPECT_EQ(names(*third), Names{"D"});
}

TEST(SpanHelpersTest, HelpersAreSafeFromManyThreads) {
    ScopedTracing tracing;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                auto span = startSpan("A.B", {{"loader.index", i}});
                span->setAttribute("loader.more", true);
                endSpan(span);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads of 200 spans each make 800 spans.
    EXPECT_EQ(tracing.processor().spans().size(), 800u);
}

TEST(ServiceVersionTest, ComesFromTheBundleAndIsUnknownWithoutIt) {
    {
        TemporaryBundle bundle;
        // The default bundle yields 1.2.3, which also becomes each span's scope version.
        EXPECT_EQ(OpenTelemetryManager::serviceVersion(), "1.2.3");
        ScopedTracing tracing;
        endSpan(startSpan("A.B"));
        EXPECT_EQ(tracing.processor().spans().at(0).scope.version, "1.2.3");
    }
    {
        TemporaryBundle bundle(nlohmann::json{{"MinServerVersion", "1"}});
        EXPECT_EQ(OpenTelemetryManager::serviceVersion(), "unknown");
    }
    {
        // A version that is a number rather than a string counts as missing.
        TemporaryBundle bundle(nlohmann::json{{"CFBundleShortVersionString", 7}});
        EXPECT_EQ(OpenTelemetryManager::serviceVersion(), "unknown");
    }
}

// What goes onto a span is UTF-8: a page's message text can hold any bytes.
TEST(SpanHelpersTest, StringsOnASpanAreUtf8WithIllFormedBytesAsReplacementCharacters) {
    ScopedTracing tracing;
    // Six bytes: the NUL is valid UTF-8, but the final lone lead byte is not.
    const std::string payload("[\"\"]\0\xCD", 6);
    auto span = startSpan("KioskBridge.Query", {{"kiosk.query.payload", payload}});
    span->setAttribute("kiosk.device\xFF", "Caf\xE9");
    recordError(span, platform::Error{"D", 1, "bad \xC3"}, "kiosk");
    endSpan(span);

    auto spans = tracing.processor().spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.query.payload")->asString(),
              std::string("[\"\"]\0\xEF\xBF\xBD", 8));
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.device\xEF\xBF\xBD")->asString(), "Caf\xEF\xBF\xBD");
    // A lead byte cut off at the end of the text is replaced the same way.
    EXPECT_EQ(spans[0].statusDescription, "bad \xEF\xBF\xBD");
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.error")->asString(), "bad \xEF\xBF\xBD");
}

}  // namespace
