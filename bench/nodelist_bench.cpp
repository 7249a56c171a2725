// Indexing and looking up a zone-sized nodelist: builds a list of about
// 3 MB (zones, regions, nets, hubs, nodes with IP flags), then reports the
// time to index it as a ratio of a plain pass over the same text that cuts
// it into lines and fields, and the time of a lookup as a ratio of a hash
// table holding the same addresses.  Absolute times are printed beside for
// orientation; the ratios are the figures.  Medians of the runs with the
// lowest and highest in brackets.
//
//   nodelist_bench [megabytes] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nodelist/nodelist.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct addr {
  int zone, net, node;
};

std::string make_list(size_t bytes, std::vector<addr> *addrs) {
  std::string text = ";A Generated nodelist for the benchmark\r\n";
  std::mt19937 rng(7);
  int zone = 1;
  while (text.size() < bytes) {
    text += "Zone," + std::to_string(zone) + ",Zone_" + std::to_string(zone) +
            ",Somewhere,Coordinator,-Unpublished-,300,CM,INA:z.example.org,IBN\r\n";
    addrs->push_back({zone, zone, 0});
    for (int net = zone * 100; net < zone * 100 + 60 && text.size() < bytes; net++) {
      text += "Host," + std::to_string(net) + ",Net_" + std::to_string(net) +
              ",Some_Place,Net_Coordinator,-Unpublished-,300,CM,XA,IBN:net.example.org\r\n";
      addrs->push_back({zone, net, 0});
      for (int node = 1; node <= 120 && text.size() < bytes; node++) {
        const char *kw = node % 40 == 1 ? "Hub" : node % 17 == 0 ? "Pvt" : node % 31 == 0 ? "Down" : "";
        std::string flags = rng() % 3 ? ",CM,XA,INA:f" + std::to_string(node) + ".n" +
                                            std::to_string(net) + ".example.org,IBN,ITN"
                                      : ",XA,V34,U,IBN:" + std::to_string(rng() % 1000) + ".example.net:24555";
        text += std::string(kw) + "," + std::to_string(node) + ",A_System_Name_" + std::to_string(node) +
                ",Some_City_In_Some_Land,First_Last," + (rng() % 2 ? "-Unpublished-" : "7-495-555-0101") +
                ",33600" + flags + "\r\n";
        addrs->push_back({zone, net, node});
      }
    }
    zone++;
  }
  text += "\x1a";
  return text;
}

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

struct stats {
  double median, low, high;
};

stats summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The reference of the indexing: lines and fields cut out and kept, as
// any reader of the format must at least do.
size_t plain_pass(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t total = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    fields.clear();
    size_t s = 0;
    for (;;) {
      size_t c = line.find(',', s);
      fields.push_back(line.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s));
      if (c == std::string_view::npos) break;
      s = c + 1;
    }
    total += fields.size();
  }
  return total;
}

}  // namespace

int main(int argc, char **argv) {
  double mb = argc > 1 ? std::atof(argv[1]) : 3.0;
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  if (runs < 5) runs = 5;
  std::vector<addr> addrs;
  std::string text = make_list(static_cast<size_t>(mb * 1024 * 1024), &addrs);
  std::printf("nodelist of %.1f MB, %zu systems, %d runs\n", text.size() / 1048576.0, addrs.size(), runs);

  std::vector<double> idx_ms, ref_ms, ratio;
  size_t sink = 0;
  for (int r = 0; r < runs; r++) {
    auto t0 = clock_type::now();
    nodelist_index idx(text, 1);
    double a = ms_since(t0);
    sink += idx.size();
    t0 = clock_type::now();
    sink += plain_pass(text);
    double b = ms_since(t0);
    idx_ms.push_back(a);
    ref_ms.push_back(b);
    ratio.push_back(a / b);
  }
  stats q = summarize(idx_ms), p = summarize(ref_ms), x = summarize(ratio);
  std::printf("index: %.1f ms [%.1f..%.1f], plain pass %.1f ms [%.1f..%.1f], ratio %.2f [%.2f..%.2f]\n",
              q.median, q.low, q.high, p.median, p.low, p.high, x.median, x.low, x.high);

  nodelist_index idx(text, 1);
  std::unordered_map<unsigned long long, int> table;
  auto key = [](const addr &a) {
    return (static_cast<unsigned long long>(a.zone) << 32) | (static_cast<unsigned long long>(a.net) << 16) |
           static_cast<unsigned long long>(a.node);
  };
  for (size_t i = 0; i < addrs.size(); i++) table[key(addrs[i])] = static_cast<int>(i);
  std::mt19937 rng(11);
  std::vector<addr> probe(1000000);
  for (addr &a : probe) a = addrs[rng() % addrs.size()];
  std::vector<double> look_ns, hash_ns, lratio;
  for (int r = 0; r < runs; r++) {
    auto t0 = clock_type::now();
    for (const addr &a : probe) sink += idx.find(a.zone, a.net, a.node, 0) != nullptr;
    double a = ms_since(t0) * 1e6 / probe.size();
    t0 = clock_type::now();
    for (const addr &a : probe) sink += table.find(key(a)) != table.end();
    double b = ms_since(t0) * 1e6 / probe.size();
    look_ns.push_back(a);
    hash_ns.push_back(b);
    lratio.push_back(a / b);
  }
  q = summarize(look_ns), p = summarize(hash_ns), x = summarize(lratio);
  std::printf("lookup: %.0f ns [%.0f..%.0f], hash table %.0f ns [%.0f..%.0f], ratio %.2f [%.2f..%.2f]\n",
              q.median, q.low, q.high, p.median, p.low, p.high, x.median, x.low, x.high);
  return sink == 42 ? 1 : 0;
}
