// Script calls of the adapter: async functions in the main frame and page world.
#include "platform/webkit/WebKitWebViewAdapter.h"

namespace platform::webkit {

namespace {

Error errorFrom(const GError* error) {
    return Error(g_quark_to_string(error->domain), error->code, error->message ? error->message : "");
}

struct ScriptCall {
    Completion<std::optional<Error>> completion;
};

void scriptCallFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        call->completion(errorFrom(error));
        g_error_free(error);
        return;
    }
    call->completion(std::nullopt);
}

}  // namespace

void WebKitWebViewAdapter::callAsyncJavaScript(const std::string& body,
                                               const std::map<std::string, std::string>& arguments,
                                               Completion<std::optional<Error>> completion) {
    // A view its window has destroyed shows no page any more: nothing runs, nothing fails.
    if (destroyed_) return completion(std::nullopt);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : arguments) {
        if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
            g_variant_builder_clear(&builder);
            completion(Error("WebKitJavascriptError", 0, "argument '" + name + "' is not UTF-8 text"));
            return;
        }
        g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    }
    // WebKit reads the arguments without taking the floating reference: sunk and
    // released here, else every call leaks them.
    GVariant* argumentsVariant = g_variant_ref_sink(g_variant_builder_end(&builder));
    // The page content world of the main frame.
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()),
                                                   argumentsVariant, nullptr, nullptr, nullptr,
                                                   scriptCallFinished, new ScriptCall{std::move(completion)});
    g_variant_unref(argumentsVariant);
}

}  // namespace platform::webkit
