// The words of the graphical sign-in's alerts and lines: a server that
// cannot be reached is told apart from one that answers but is no Quorvanta
// server or fails the TLS handshake, in the terminal's words; a refused
// certificate says why.

#include <gtest/gtest.h>

#include <string>

#include "korvel_core/remote/error.hpp"
#include "korvel_gtk/gui/sign_in_text.hpp"

namespace {

namespace error = korvel_core::remote::error;
namespace text = korvel_gtk::gui::sign_in_text;

// One line, the one the terminal prints and the log keeps.
TEST(SignInText, ProbeFailuresTellUnreachableFromNotQuorvanta) {
  const std::string server = "https://files.example";
  const std::pair<error::Error, std::string> cases[] = {
      {error::Http{{"error sending request", "Connection refused"}},
       "https://files.example cannot be reached: error sending request"},
      {error::Http{{"operation timed out", std::nullopt}},
       "https://files.example cannot be reached: operation timed out"},
      {error::NotQuorvanta{}, "https://files.example is not a Quorvanta server"},
      // A plain server at an address typed without a scheme: it answered.
      {error::Http{{"error in HTTP transfer: OpenSSL/3.0: error:0A00010B:SSL routines::wrong version number",
                    "SSL connect error", true}},
       "https://files.example answered, but the TLS handshake failed: error in HTTP transfer: OpenSSL/3.0: "
       "error:0A00010B:SSL routines::wrong version number; if it is a plain HTTP server, write "
       "http://files.example"},
      {error::Http{{"error in HTTP transfer: SSL certificate problem: self-signed certificate",
                    "SSL peer certificate or SSH remote key was not OK", false, true}},
       "https://files.example answered, but the TLS handshake failed: error in HTTP transfer: SSL certificate "
       "problem: self-signed certificate"},
      {error::Url{{"empty host"}}, "https://files.example is not a valid server address: empty host"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(text::probe_failed(server, e), want) << e.debug();
  EXPECT_EQ(text::probe_not_started(server, "Resource temporarily unavailable"),
            "https://files.example could not be checked: Resource temporarily unavailable");
}

// An SSH server is checked by signing in: what keeps it from working is said
// as for a session, with what to do about it.
TEST(SignInText, SftpProbeFailuresSayWhatToDo) {
  const std::string server = "sftp://ann@files.example:2222/~/sync";
  const std::pair<error::Error, std::string> cases[] = {
      {error::Error::ssh_unreached("Connection refused"), server + " cannot be reached: ssh: Connection refused"},
      {error::Error::unknown_host_key(),
       server + ": ssh: Unknown server key; connect once with `ssh -p 2222 ann@files.example` to record its host "
                "key"},
      {error::Error::changed_host_key(),
       server + ": ssh: Server key changed; someone may be in between you and the server, or its key was "
                "replaced: once you have checked the new key, remove the old one with "
                "`ssh-keygen -R '[files.example]:2222'` and connect once with `ssh -p 2222 ann@files.example`"},
      {error::NotAuthenticated{},
       server + " refused the sign-in: not authenticated; authorise one of your SSH keys without a passphrase "
                "(~/.ssh/id_ed25519, id_ecdsa or id_rsa) on the server, for example with `ssh-copy-id -p 2222 "
                "ann@files.example`"},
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
