// The distribution nodelist of a FidoNet zone (or a segment of it, or a
// pointlist) read into an index by address, with the Internet hosts that
// the IP flags of each system give.  The index is rebuilt whenever the
// nodelist tools replace the file or apply a weekly difference to it.
//
// The nodelist layer (src/README.md) owns that index. It may use core and
// platform only, and knows no configuration: config asks it for hosts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/util.h"

enum nodelist_status : char {
  NL_NODE = 0,   // an ordinary node (empty keyword)
  NL_ZONE,
  NL_REGION,
  NL_HOST,
  NL_HUB,
  NL_PVT,
  NL_HOLD,       // temporarily not to be called
  NL_DOWN,       // not operational
  NL_POINT,
};

// Keyword of a status as it stands in the list ("" for a plain node).
const char *nodelist_status_name(nodelist_status s);

struct nodelist_host {
  std::string host;  // a name or a numeric address, checked to be one
  int port = 0;      // 0: the caller's default port
};

struct nodelist_entry {
  int zone = 0, net = 0, node = 0, point = 0;
  nodelist_status status = NL_NODE;
  int line = 0;  // line of the file, from 1
  std::vector<nodelist_host> hosts;  // from IBN with INA, in the listed order
};

class nodelist_index {
 public:
  // Reads a whole nodelist text. Lines before any Zone line belong to
  // default_zone (a net's own segment starts with its Host line).
  nodelist_index(std::string_view text, int default_zone);

  const nodelist_entry *find(int zone, int net, int node, int point) const;
  size_t size() const { return entries_.size(); }
  // Lines that are neither comments nor systems the format knows.
  int bad_lines() const { return bad_lines_; }
  int first_bad_line() const { return first_bad_line_; }

 private:
  std::vector<nodelist_entry> entries_;  // sorted by address, first listing wins
  std::vector<unsigned long long> keys_;  // their addresses packed, searched by bisection
  int bad_lines_ = 0;
  int first_bad_line_ = 0;
};

// The host list text of an entry's hosts, in the syntax of a `node` line
// ("host", "host:port", "[v6]:port", joined by commas); empty when none.
std::string nodelist_host_list(const nodelist_entry &e);

// One configured nodelist: the file is found and indexed on first use and
// indexed again when it changes.  A name that is no file stands for the
// newest "NAME.nnn" beside it, as the weekly lists are called.
class nodelist_file {
 public:
  // check_interval: seconds during which a lookup trusts the index it has
  // without looking at the file again.
  nodelist_file(std::string path, int default_zone, int check_interval = 1);

  // The current index (null while the file cannot be read); `file` gets
  // the path that was indexed.
  std::shared_ptr<const nodelist_index> get(std::string *file = nullptr);

  const std::string &path() const { return path_; }
  int default_zone() const { return default_zone_; }
  // How often the file was indexed (for the tests and the dump).
  int generation();

 private:
  struct identity {
    std::string file;
    file_identity stamp;
    bool operator==(const identity &) const = default;
  };

  std::string path_;
  int default_zone_;
  int check_interval_;
  std::mutex mtx_;
  std::shared_ptr<const nodelist_index> index_;
  identity seen_;
  bool failed_ = false;       // the last attempt found nothing to read
  long long checked_at_ = -1;  // monotonic seconds of the last look
  int generation_ = 0;
};
