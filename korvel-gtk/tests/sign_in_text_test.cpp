// The words of the graphical sign-in's alerts and lines: a server that
// cannot be reached is told apart from one that answers but is no Quorvanta
// server; a refused certificate says why.

#include <gtest/gtest.h>

#include <string>

#include "korvel_core/remote/error.hpp"
#include "korvel_gtk/gui/sign_in_text.hpp"

namespace {

namespace error = korvel_core::remote::error;
namespace text = korvel_gtk::gui::sign_in_text;

TEST(SignInText, ProbeFailuresTellUnreachableFromNotQuorvanta) {
  const std::string server = "https://files.example";
  const std::pair<error::Error, std::string> cases[] = {
      {error::Http{{"error sending request", "Connection refused"}},
       "could not reach https://files.example\n\nerror sending request: Connection refused"},
      {error::Http{{"error in HTTP transfer: Failed to connect: Couldn't connect", "Couldn't connect"}},
       "could not reach https://files.example\n\nerror in HTTP transfer: Failed to connect: Couldn't "
       "connect"},
      {error::Http{{"operation timed out", std::nullopt}},
       "could not reach https://files.example\n\noperation timed out"},
      // Said once.
      {error::NotQuorvanta{}, "https://files.example does not look like a Quorvanta server."},
      // A plain server at an address typed without a scheme.
      {error::Http{{"error in HTTP transfer: OpenSSL/3.0: error:0A00010B:SSL routines::wrong version number",
                    "SSL connect error", true}},
       "could not reach https://files.example\n\nerror in HTTP transfer: OpenSSL/3.0: error:0A00010B:SSL "
       "routines::wrong version number: SSL connect error\n\nIf it is a plain HTTP server, write "
       "http://files.example."},
      {error::Error::from_ssh("Unknown server key"),
       "https://files.example does not look like a Quorvanta server.\n\napi error: ssh: Unknown server key"},
      {error::Url{{"empty host"}},
       "https://files.example does not look like a Quorvanta server.\n\ninvalid url: empty host"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(text::probe_failed(server, e), want) << e.debug();
}

// An SSH server is checked by signing in: what keeps it from working is said
// as for a session, with what to do about it.
TEST(SignInText, SftpProbeFailuresSayWhatToDo) {
  const std::string server = "sftp://ann@files.example:2222/~/sync";
  const std::pair<error::Error, std::string> cases[] = {
      {error::Error::ssh_unreached("Connection refused"),
       "could not reach " + server + "\n\nssh: Connection refused"},
      {error::Error::unknown_host_key(), server + ": ssh: Unknown server key\n\nConnect once with `ssh -p "
                                                  "2222 ann@files.example` to record its host "
                                                  "key."},
      {error::NotAuthenticated{},
       server +
           " refused the sign-in: not authenticated\n\nAuthorise one of your SSH keys without a passphrase "
           "(~/.ssh/id_ed25519, id_ecdsa or id_rsa) on the server, for example with `ssh-copy-id -p 2222 "
           "ann@files.example`."},
      {error::Error::from_sftp("the server refused the sftp subsystem"),
       server + ": api error: sftp: the server refused the sftp subsystem"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(text::probe_failed(server, e), want) << e.debug();
}

TEST(SignInText, MissingEngineNamesTheWayOut) {
  EXPECT_EQ(text::engine_missing("webkit2gtk: missing soup_cookie_free"),
            "webkit2gtk: missing soup_cookie_free\n\nInstall webkit2gtk, or set QUORVANTA_SERVER and "
            "QUORVANTA_TOKEN.");
}

TEST(SignInText, RefusedCertificateSaysWhy) {
  const std::pair<unsigned, std::string> cases[] = {
      {1, "it is not signed by an authority this computer trusts"},
      {2, "it was issued for another server"},
      {8 | 1, "it is not signed by an authority this computer trusts; it has expired"},
      {4 | 16 | 32, "it is not valid yet; it has been revoked; it uses an insecure algorithm"},
      {64, "it could not be checked"},
      {0, "it could not be checked"},
  };
  for (const auto& [flags, want] : cases) EXPECT_EQ(text::certificate_problems(flags), want) << flags;
  EXPECT_EQ(text::certificate_refused(2), "The server's certificate was refused: it was issued for another server.");
}

}  // namespace
