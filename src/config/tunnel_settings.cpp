// Tunnel set-up with the settings of a loaded configuration.
#include "config/config.h"
#include "net/tunnel.h"

int tunnel_setup(int sock, const char *host, const char *port, const config_set &config,
                 const char *proxy, const char *socks) {
  tunnel_params params;
  params.proxy = proxy ? proxy : "";
  params.socks = socks ? socks : "";
  params.timeout = config.timeout;
  params.oport = config.oport;
  return tunnel_setup(sock, host, port, params);
}
