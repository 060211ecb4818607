#pragma once
// Scripts the host puts into the page: the bridge global, the shared saved-machine storage, the five
// feature flags set before every main-frame document, the context-menu guard, and the event
// delivery call.

#include <array>
#include <string>
#include <string_view>

namespace corv {

// Name of the bridge global the page tests for before it uses the host.
inline constexpr std::string_view kBridgeGlobal = "CorvensteadHost";

inline constexpr std::array<std::string_view, 5> kFeatureFlagScripts{
    "window.QMSNativeCoreG178=true;",
    "window.QMSReleaseEnginesV2=true;",
    "window.QMSContourNextGen=true;",
    "window.QMSUnifiedRC=true;",
    "window.QMS70ZRedistributionAcceptance=true;",
};

inline constexpr std::string_view kContextMenuScript =
    "document.addEventListener('contextmenu', e => {if(!e.target.closest('input,textarea'))e.preventDefault();}, true);";

// The bridge: `CorvensteadHost.invoke(name, args, options)` POSTs to /ipc/<name> on the page's own
// origin and resolves with the JSON reply or rejects with the failure text; `listen(event,
// handler)` resolves with an unlisten function; `unlisten(event, handlerOrId)`. Bytes as `args`
// (ArrayBuffer, typed array, Blob) go as a raw body, with `options.headers` as the x-... headers;
// `sendsBlobs` says whether a Blob goes to the request as it is (see `blobs`).
// A non-empty `token` is sent with every call so that only the main view's top document, into
// which the host injects this script, reaches the command channel.
//
// `blobs` says how a Blob body leaves. The desktop view's scheme handler cannot read a Blob-backed
// request body (the program ends when it does), so there the bridge reads the Blob into bytes
// first, and that engine reads a Blob far more slowly than it encodes text: a page with text to
// send gives it bytes. A browser hands a Blob to the request as it is but copies bytes into it, so
// there text encoded straight into a Blob leaves without another copy.
enum class BlobBodies { sent_as_they_are, read_into_bytes };
std::string bridge_script(std::string_view token, BlobBodies blobs);

// The page's local storage with the items under the saved-machine key kept by the host (see
// shared_page_storage.hpp): getItem, setItem and removeItem of those keys call the host's shared
// storage with `token`; every other key and every other storage stay the web view's own.
std::string shared_storage_script(std::string_view token);

// Delivers one host event to the page's listeners; `payload_json` must be a JSON text.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

// The init script of the browser test host: the five flags followed by the token-less bridge, which
// sends Blobs as they are, for tests to install before any page script runs.
std::string test_host_init_script();

}  // namespace corv
