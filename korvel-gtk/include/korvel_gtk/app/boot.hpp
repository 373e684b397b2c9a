#pragma once
// Where this run's credentials come from: QUORVANTA_SERVER and
// QUORVANTA_TOKEN in the environment, else the session saved in the data
// directory, else a sign-in (with the environment's server filled in when
// there is one).

#include <filesystem>
#include <string>
#include <variant>

#include "korvel_core/expected.hpp"
#include "korvel_gtk/app/error.hpp"
#include "korvel_gtk/gui/credentials.hpp"

namespace korvel_gtk {

struct Boot {
  struct Env {  // server and token from the environment
    gui::Credentials credentials;
  };
  struct Stored {  // the saved session
    gui::Credentials credentials;
  };
  struct Prefill {};  // a server from the environment, no token
  struct Blank {};    // nothing usable

  std::variant<Env, Stored, Prefill, Blank> source;
};

namespace app {

struct BootChoice {
  Boot boot;
  std::string prefill;  // the normalised QUORVANTA_SERVER when one was used, else empty
};

// Decides `Boot`. A variable counts when it is set, valid UTF-8 and not blank;
// the server is normalised, the token kept exactly as set. The saved session
// in `data` is read only without a usable server. QUORVANTA_TOKEN is removed
// from the environment once read, so no program started later inherits it.
// Error: a token without a server.
korvel_core::Expected<BootChoice, Error> choose_boot(const std::filesystem::path& data);

}  // namespace app
}  // namespace korvel_gtk
