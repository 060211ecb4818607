#pragma once
// The network benchmarks' anchor: the same address over plain libcurl, the body dropped as it
// arrives, through the loopback server's certificate and name mapping. True when the transfer
// completed.

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace corv::bench {

inline std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

inline bool plain_transfer(const std::string& address, const std::string& ca_file, const std::string& connect_to) {
    CURL* easy = curl_easy_init();
    curl_slist* mapping = curl_slist_append(nullptr, connect_to.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, mapping);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(mapping);
    return code == CURLE_OK;
}

}  // namespace corv::bench
