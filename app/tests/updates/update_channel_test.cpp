/*
 * Checks which manifest and installer addresses an update channel accepts, and when the channel
 * counts as configured. The cases start from a channel that passes and change a setting or part of
 * an address, and the limits on key and address length are tested on both sides.
 */
#include "updates/update_channel.hpp"

#include <gtest/gtest.h>

namespace corv {
namespace {

// The key text is well above the 101 characters that the tests below find sufficient, and its
// final newline does no harm.
UpdateChannel test_channel() {
    return make_update_channel("updates.test", "releases.test", std::string(144, 'A') + "\n");
}

TEST(UpdateChannel, EndpointMustBeCanonicalHttpsOnAnApprovedHost) {
    const UpdateChannel channel = test_channel();
    // Success yields the path of the address, not just a yes.
    EXPECT_EQ(validate_update_endpoint(channel, "https://updates.test/generator/latest.json"), "/generator/latest.json");
    EXPECT_TRUE(validate_update_endpoint(channel, "https://releases.test/generator/"));
    // Near misses of the accepted address. Several would lead to the same place after normalising,
    // such as the upper-case scheme, port 443 or the bare "?", but the text must already be in its
    // one accepted form.
    const char* refused[] = {
        "HTTPS://updates.test/generator/latest.json",
        "https://Updates.test/generator/latest.json",
        "https://updates.test:443/generator/latest.json",
        "https://updates.test/generator/latest.json?",
        "https://updates.test/generator/latest.json#",
        "https://u@updates.test/generator/latest.json",
        "https://other.test/generator/latest.json",
        "https://updates.test/generator/lat%65st.json",
        "https://updates.test/generator\\latest.json",
        "https://updates.test/generator/latest .json",
        "https://updates.test/generator/../latest.json",
        "https://updates.test/generator/./latest.json",
        "https://updates.test/generator//latest.json",
        "https://updates.test/generator/..",
        "https://updates.test",
        "http://updates.test/generator/latest.json",
        "https://updates.test/generator/<latest>.json",
    };
    for (const char* text : refused) EXPECT_FALSE(validate_update_endpoint(channel, text)) << text;
}

TEST(UpdateChannel, ConfiguredOnlyWithApprovedAddressesAndALongEnoughKey) {
    EXPECT_TRUE(update_channel_configured(test_channel()));
    EXPECT_FALSE(update_channel_configured(update_channel_of_build())) << "the build's settings are empty by default";

    UpdateChannel staging = make_update_channel("updates.test", "releases.test", std::string(144, 'A'));
    // The host is approved and the file name is right; the folder alone makes the channel
    // unconfigured.
    staging.manifest_endpoint = "https://updates.test/staging/latest.json";
    EXPECT_FALSE(update_channel_configured(staging));

    UpdateChannel hosts = test_channel();
    hosts.installer_base = "https://releases.test/generator/";
    EXPECT_FALSE(update_channel_configured(hosts)) << "the two addresses must name one host";

    UpdateChannel short_path = test_channel();
    short_path.manifest_endpoint = "https://updates.test/latest.json";
    EXPECT_TRUE(update_channel_configured(short_path)) << "the path alone is 12 bytes";
    short_path.manifest_endpoint = "https://updates.test/generator/latest.jsn";
    EXPECT_FALSE(update_channel_configured(short_path));

    // The key counts after trimming white space, Unicode spaces included.
    UpdateChannel key = test_channel();
    // With its white space this text is 106 bytes (2 + 100 + 3 + 1), so a check that counted
    // untrimmed bytes would let it through. Trimmed, it is 100 and too short; the next case, with
    // 101, is just enough.
    key.public_key_text = " \n" + std::string(100, 'A') + "\u3000\n";
    EXPECT_FALSE(update_channel_configured(key));
    key.public_key_text = " \n" + std::string(101, 'A') + "\u3000\n";
    EXPECT_TRUE(update_channel_configured(key));
}

TEST(UpdateChannel, InstallerAddressesInsideTheApprovedFolder) {
    UpdateChannel windows = test_channel();
    windows.installer_suffixes = {".exe", ".msi"};
    const std::string base = windows.installer_base;
    // The folder itself is not an installer.
    EXPECT_FALSE(is_approved_installer_url(windows, base));
    // The 4 is the length of ".exe", so the address is exactly 512 bytes: a base of 31 bytes would
    // get 477 letters. One letter more is refused.
    const std::string at_limit = base + std::string(512 - base.size() - 4, 'a') + ".exe";
    EXPECT_TRUE(is_approved_installer_url(windows, at_limit));
    EXPECT_FALSE(is_approved_installer_url(windows, base + std::string(513 - base.size() - 4, 'a') + ".exe"));
    for (const char* tail : {"a.exe", "x64/a_1-2.msi"}) EXPECT_TRUE(is_approved_installer_url(windows, base + tail)) << tail;
    // Empty and dot segments, queries and escapes are refused as in the manifest address. The
    // suffix must match in case, include its dot and end the address.
    for (const char* tail : {"a//b.exe", "/a.exe", "a/./b.exe", "a/../b.exe", "a.EXE", "a.exe?x", "a%20b.exe", "a.zip",
                             "a.exe/", "exe"}) {
        EXPECT_FALSE(is_approved_installer_url(windows, base + tail)) << tail;
    }
    EXPECT_FALSE(is_approved_installer_url(windows, "https://releases.test/generator/a.exe"));
    EXPECT_FALSE(is_approved_installer_url(windows, "https://updates.test/other/a.exe"));

    // Keeps the suffixes make_update_channel gave it, which take ".bin" and not ".exe".
    const UpdateChannel linux_channel = test_channel();
    EXPECT_TRUE(is_approved_installer_url(linux_channel, base + "corvenstead70u-1.0.18.bin"));
    EXPECT_FALSE(is_approved_installer_url(linux_channel, base + "a.exe"));

    // Without a key the channel is not configured, so even an address accepted above is refused.
    UpdateChannel unconfigured = test_channel();
    unconfigured.public_key_text.clear();
    EXPECT_FALSE(is_approved_installer_url(unconfigured, base + "corvenstead70u-1.0.18.bin"));
}

}  // namespace
}  // namespace corv
