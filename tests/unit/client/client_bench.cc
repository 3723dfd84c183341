// Reads a catalogue of 100,000 products in 1,000 pages from a loopback server
// through Client::Products, and prints the wall time and the peak memory.
// Not a test: run it by hand.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "internal/client/client.h"
#include "tests/unit/client/test_server.h"

int main() {
  using nlohmann::json;
  constexpr int kPages = 1000;
  client::testing::TestServer server;
  // Every page has the same shape; only the ids differ, so build them once.
  std::vector<std::string> pages(kPages);
  for (int p = 0; p < kPages; ++p) {
    json items = json::array();
    for (int i = 0; i < 100; ++i) {
      int id = p * 100 + i;
      items.push_back({{"id", id},
                       {"name", "Product " + std::to_string(id)},
                       {"kind", "vps"},
                       {"group", {{"id", 3}, {"name", "Cloud"}}},
                       {"free", false},
                       {"currency", "EUR"},
                       {"prices",
                        {{{"billing_cycle", "monthly"}, {"months", 1}, {"price", 4.5},
                          {"setup_fee", 0}},
                         {{"billing_cycle", "annually"}, {"months", 12}, {"price", 48.0},
                          {"setup_fee", 0}}}},
                       {"purchasable", true}});
    }
    pages[p] = json{{"data", items},
                    {"meta", {{"page", p + 1}, {"per_page", 100}, {"total", 100000},
                              {"total_pages", kPages}}}}
                   .dump();
  }
  server.Handle([&](const client::testing::Recorded& r) {
    auto at = r.query.find("page=");
    int page = std::atoi(r.query.c_str() + at + 5);
    return client::testing::Reply{200, pages[page - 1]};
  });

  rusage before{};
  getrusage(RUSAGE_SELF, &before);  // the server's prepared pages live in this process too
  auto c = client::New(server.URL(), "vt_test_bench", "client_bench");
  auto start = std::chrono::steady_clock::now();
  auto products = c->Products(common::Context::Background(), "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!products) {
    std::fprintf(stderr, "failed: %s\n", products.error()->Text().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "products: %zu in %d pages\nwall time: %.3f s\npeak RSS: %.1f MiB (%.1f MiB before the "
      "read, with the server's pages)\n",
      products->size(), kPages, secs, double(ru.ru_maxrss) / 1024.0,
      double(before.ru_maxrss) / 1024.0);
  return products->size() == 100000 ? 0 : 1;
}
