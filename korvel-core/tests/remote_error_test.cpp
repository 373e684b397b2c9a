/*
 * Tests how remote errors are shown, debug-printed and report a source, how SSH and SFTP failures
 * become them, how they convert to and from the local IoError, and how the explain functions word
 * them for a user. Each test builds values by hand and compares exact strings or equality, so any
 * change to wording, to a mapping or to which errors carry a payload shows up here. The conversion
 * tests pin a one-way rule: IoError keeps the remote error only for kinds it cannot express
 * itself, and to_remote rebuilds an error from the IoError's kind and text alone.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "korvel_core/io_error.hpp"
#include "korvel_core/remote/error.hpp"
#include "korvel_core/remote/explain.hpp"

using korvel_core::IoError;
using namespace korvel_core::remote::error;

// For each listed variant, checks its three text forms: display, debug and source.
TEST(RemoteError, DisplayDebugAndSource) {
  struct Case {
    Error error;
    const char* display;
    const char* debug;
    std::optional<std::string> source;
  };
  // The Api row shows that display keeps quotes and the newline raw while debug escapes them. The
  // Http debug form leaves out the cause field when there is none. Only the Http row with a cause
  // and the Url row have a source.
  const Case cases[] = {
      {NotAuthenticated{}, "not authenticated", "NotAuthenticated", std::nullopt},
      {PermissionDenied{}, "permission denied", "PermissionDenied", std::nullopt},
      {NotFound{}, "not found", "NotFound", std::nullopt},
      {PreconditionFailed{}, "precondition failed", "PreconditionFailed", std::nullopt},
      {Unsupported{}, "not supported by this server", "Unsupported", std::nullopt},
      {NotQuorvanta{}, "not a Quorvanta server", "NotQuorvanta", std::nullopt},
      {Api{"status: \"busy\"\n"}, "api error: status: \"busy\"\n", R"(Api("status: \"busy\"\n"))",
       std::nullopt},
      {Http{HttpError{"error sending request", "Connection refused"}}, "error sending request",
       R"(Http(HttpError { text: "error sending request", cause: "Connection refused" }))",
       "Connection refused"},
      {Http{HttpError{"operation timed out", std::nullopt}}, "operation timed out",
       R"(Http(HttpError { text: "operation timed out" }))", std::nullopt},
      {Url{UrlError{"empty host"}}, "invalid url: empty host", R"(Url(UrlError("empty host")))",
       "empty host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    // fmt formatting must give the same text as to_string, so the formatter is checked alongside
    // it.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Case has no name field, so the debug text labels a failing row.
    EXPECT_EQ(c.error.source(), c.source) << c.debug;
  }
}

TEST(RemoteError, FromSshAndSftp) {
  // from_ssh wraps any text as Api behind an ssh: prefix, without looking at the message.
  EXPECT_EQ(Error::from_ssh("connection refused"), Error(Api{"ssh: connection refused"}));
  // Statuses 2 and 3 map to their own variants and drop their message. Status 4 has no variant of
  // its own, so it keeps its message behind an sftp: prefix.
  EXPECT_EQ(Error::from_sftp_status(2, "No such file"), Error(NotFound{}));
  EXPECT_EQ(Error::from_sftp_status(3, "Permission denied"), Error(PermissionDenied{}));
  const Error failure = Error::from_sftp_status(4, "Failure");
  EXPECT_EQ(failure, Error(Api{"sftp: Failure"}));
  EXPECT_EQ(failure.to_string(), "api error: sftp: Failure");
  // from_sftp, which takes no status, follows the same prefixed Api path.
  EXPECT_EQ(Error::from_sftp("timed out").to_string(), "api error: sftp: timed out");
}

TEST(RemoteError, ToIoError) {
  // A missing file reported over SFTP and over HTTP ends up the same for the kernel.
  for (const Error& missing : {Error::from_sftp_status(2, "No such file"), Error(NotFound{})}) {
    // Only NotFound and PermissionDenied become IoError kinds with a matching errno, and neither
    // keeps a remote error.
    const IoError io(missing);
    EXPECT_EQ(io.kind(), IoError::Kind::NotFound);
    EXPECT_EQ(io.code(), ENOENT);
    EXPECT_EQ(io.remote(), nullptr);
  }
  const IoError denied(Error(PermissionDenied{}));
  EXPECT_EQ(denied.kind(), IoError::Kind::PermissionDenied);
  EXPECT_EQ(denied.code(), EACCES);
  EXPECT_EQ(denied.remote(), nullptr);

  // Every other variant listed here becomes Other with EIO. It still carries the whole remote
  // error, so its text is not lost.
  for (const Error& other : {Error(PreconditionFailed{}), Error(NotAuthenticated{}), Error(Api{"x"}),
                             Error(Http{HttpError{"reset", "peer"}}), Error(Url{UrlError{"empty host"}})}) {
    const IoError io(other);
    EXPECT_EQ(io.kind(), IoError::Kind::Other);
    EXPECT_EQ(io.code(), EIO);
    ASSERT_NE(io.remote(), nullptr);
    EXPECT_EQ(*io.remote(), other);
    EXPECT_EQ(io.to_string(), other.to_string());
    EXPECT_EQ(fmt::format("{}", io), other.to_string());
    // Converted back, only the kind counts: the carried error is not taken
    // for the outcome of the operation that converts it.
    EXPECT_EQ(korvel_core::to_remote(io), Error(Api{other.to_string()}));
  }
  // For example, a precondition failure reads the same through the IoError as on its own.
  EXPECT_EQ(IoError(Error(PreconditionFailed{})).to_string(), "precondition failed");
}

TEST(RemoteError, FromIoError) {
  // ENOENT maps to NotFound, and both EACCES and EPERM map to PermissionDenied. Any other code
  // falls back to Api with the IoError's text.
  EXPECT_EQ(korvel_core::to_remote(IoError::os(ENOENT)), Error(NotFound{}));
  EXPECT_EQ(korvel_core::to_remote(IoError::os(EACCES)), Error(PermissionDenied{}));
  EXPECT_EQ(korvel_core::to_remote(IoError::os(EPERM)), Error(PermissionDenied{}));

  const IoError full = IoError::os(ENOSPC);
  EXPECT_EQ(full.kind(), IoError::Kind::Other);
  EXPECT_EQ(full.code(), ENOSPC);
  // An os() error reads as the system message followed by the code in parentheses, and that whole
  // text becomes the Api message.
  EXPECT_EQ(full.to_string(), "No space left on device (os error 28)");
  EXPECT_EQ(korvel_core::to_remote(full), Error(Api{"No space left on device (os error 28)"}));
  // with_text replaces the system message, and to_remote passes it on unchanged.
  EXPECT_EQ(korvel_core::to_remote(IoError::with_text(EIO, "disk on fire")), Error(Api{"disk on fire"}));
}

TEST(RemoteError, PermissionDeniedRoundTripHasNoPayload) {
  // Going local, then remote, then local again must give an IoError equal to permission_denied(),
  // so no remote payload is picked up on the way.
  const IoError back(korvel_core::to_remote(IoError::os(EACCES)));
  EXPECT_EQ(back.kind(), IoError::Kind::PermissionDenied);
  EXPECT_EQ(back.remote(), nullptr);
  EXPECT_EQ(back, IoError::permission_denied());
}

// What a user reads when a server could not be used: an SSH server that
// cannot be reached is worded as an HTTP one is, a web server that is no
// Quorvanta server is said to be so once, and where the user can do
// something about it, the line says what.
TEST(RemoteError, ExplainedToTheUser) {
  namespace explain = korvel_core::remote::explain;
  // Only the first address gives a user and a port, so the suggested ssh and ssh-keygen commands
  // must add -p, the user and a bracketed host:port only when the address has them.
  const std::string sftp = "sftp://ann@files.example:2222/~/sync";
  const std::string sftp22 = "sftp://files.example/data";
  const std::string https = "https://files.example:8080";
  const std::string http = "http://files.example";
  // Handshake text of the kind a TLS library reports when the peer does not speak TLS.
  const std::string handshake =
      "error in HTTP transfer: OpenSSL/3.0: error:0A00010B:SSL routines::wrong version number";
  struct Case {
    std::string server;
    Error error;
    std::string shown;
  };
  const Case cases[] = {
      {sftp, Error::ssh_unreached("Connection refused"),
       sftp + " cannot be reached: ssh: Connection refused"},
      {http, Http{HttpError{"error in HTTP transfer: Couldn't connect", "Couldn't connect to server"}},
       http + " cannot be reached: error in HTTP transfer: Couldn't connect"},
      {sftp, Error::unknown_host_key(),
       sftp + ": ssh: Unknown server key; connect once with `ssh -p 2222 ann@files.example` to record its "
              "host key"},
      {sftp22, Error::unknown_host_key(),
       sftp22 + ": ssh: Unknown server key; connect once with `ssh files.example` to record its host key"},
      // Its advice is not that of an unknown key, which `ssh` would refuse.
      {sftp, Error::changed_host_key(),
       sftp + ": ssh: Server key changed; someone may be in between you and the server, or its key was "
              "replaced: once you have checked the new key, remove the old one with "
              "`ssh-keygen -R '[files.example]:2222'` and connect once with `ssh -p 2222 ann@files.example`"},
      {sftp22, Error::changed_host_key(),
       sftp22 + ": ssh: Server key changed; someone may be in between you and the server, or its key was "
                "replaced: once you have checked the new key, remove the old one with "
                "`ssh-keygen -R 'files.example'` and connect once with `ssh files.example`"},
      // An address that does not parse is no server that failed.
      {"sftp://ann@files.example:99999", Url{UrlError{"invalid port number"}},
       "sftp://ann@files.example:99999 is not a valid server address: invalid port number"},
      {"https://", Url{UrlError{"empty host"}}, "https:// is not a valid server address: empty host"},
      {sftp, NotAuthenticated{},
       sftp + " refused the sign-in: not authenticated; authorise one of your SSH keys without a passphrase "
              "(~/.ssh/id_ed25519, id_ecdsa or id_rsa) on the server, for example with "
              "`ssh-copy-id -p 2222 ann@files.example`"},
      {https, PermissionDenied{}, https + " refused the sign-in: permission denied"},
      {http, NotQuorvanta{}, http + " is not a Quorvanta server"},
      // Nothing to add: the server answered, the connection broke later.
      {sftp, Error::from_ssh("Socket error: disconnected"),
       sftp + ": api error: ssh: Socket error: disconnected"},
      {http, NotFound{}, http + ": not found"},
      // An address given without a scheme reads as https.
      // A server that answered is not one that cannot be reached.
      {https, Http{HttpError{handshake, "SSL connect error", true}},
       https + " answered, but the TLS handshake failed: " + handshake +
           "; if it is a plain HTTP server, write http://files.example:8080"},
      {https,
       Http{HttpError{"error in HTTP transfer: SSL certificate problem: self-signed certificate",
                      "SSL peer certificate or SSH remote key was not OK", false, true}},
       https + " answered, but the TLS handshake failed: error in HTTP transfer: SSL certificate problem: "
               "self-signed certificate"},
  };
  // A failing row is labelled with the error's debug form.
  for (const auto& c : cases) EXPECT_EQ(explain::failure(c.server, c.error), c.shown) << c.error.debug();
  // A refusal of an already open session is worded apart from a failed connection and ends with
  // advice to sign in again.
  EXPECT_EQ(explain::session_refused(https, PermissionDenied{}),
            https + " refused the session: permission denied; sign in again");
}
