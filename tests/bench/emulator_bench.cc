// emulator_bench [requests]: the round trip of one API request to the emulator on a kept-alive
// connection, as the provider's libcurl makes it (one handle reused), over HTTP and HTTPS. The
// emulator runs in-process; the figures are the median, the 99th percentile and the slowest of
// `requests` key checks (GET /v1/token) after a first one that opens the connection.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tfplugin/tls_cert.h"
#include "tools/emulator/emulator.h"

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Prints one line of figures; false when a request failed.
bool Measure(const char* name, const std::string& base, int requests) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer vt_live_demo");
  curl_easy_setopt(curl, CURLOPT_URL, (base + "/v1/token").c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);  // a throwaway certificate
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  std::vector<double> ms;
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  long connects = 0;  // new connections the measured requests opened
  for (int i = 0; ok && i < requests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ok = curl_easy_perform(curl) == CURLE_OK;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    long opened = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
    connects += opened;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (!ok) {
    std::fprintf(stderr, "%s: a request failed\n", name);
    return false;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-5s %d requests, %ld new connection(s) after the first: median %.3f ms, p99 %.3f ms, "
              "max %.3f ms\n",
              name, requests, connects, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto identity = tfplugin::transport::GenerateTlsIdentity();
  if (!identity) return 1;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("emulator_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << identity->cert_pem;
  std::ofstream(dir / "key.pem") << tfplugin::transport::PrivateKeyPem(*identity);
  bool ok = true;
  for (const bool tls : {false, true}) {
    valtorra::emulator::Options options{.no_delays = true};
    if (tls) {
      options.tls_cert = (dir / "cert.pem").string();
      options.tls_key = (dir / "key.pem").string();
    }
    valtorra::emulator::Emulator emulator(options);
    std::string error;
    if (!emulator.Start(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    ok = Measure(tls ? "https" : "http", emulator.BaseURL(), requests) && ok;
  }
  std::filesystem::remove_all(dir);
  curl_global_cleanup();
  return ok ? 0 : 1;
}
