// serve: the live cameras and a directory's recordings to a browser. The
// server is the serve piece's; this is its place on the command line.
#include <memory>

#include "serve/server.h"
#include "tool.h"

namespace qelavi {

cli::Command ServeCommand() {
  auto o = std::make_shared<serve::ServeOptions>();
  return {
      "serve",
      "Serve the live cameras and the recordings of a directory to a browser over HTTP",
      {
          cli::Option("--dir", &o->dir, "Directory of the recordings; nothing outside it is served")
              .Required(),
          {"-l,--listen", &o->listen,
           "ADDR:PORT to listen on (default 127.0.0.1:8080; port 0 picks a free one)"},
          {"--token", &o->tokenFile,
           "File holding the access token the page asks for (needed off the loopback)"},
          {"--no-auth", &o->noAuth, "Serve off the loopback without a token"},
          cli::Option("--cameras", &o->cameras, "Look for live cameras 0 to N-1 (default 64)")
              .Check(cli::IntRange(1, 4096)),
          cli::Option("--max-clients", &o->maxClients,
                      "Connections served at once (default 256); more wait their turn")
              .Check(cli::IntRange(4, 4096)),
          cli::Option("--idle", &o->idleSeconds,
                      "Seconds a connection may wait between requests or inside one (default 10)")
              .Check(cli::IntRange(1, 3600)),
      },
      [o](const std::string&) { return serve::RunServe(*o); }};
}

}  // namespace qelavi
