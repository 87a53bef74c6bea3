/*
 * Holds the OPNsense integration's page texts as bridge::Texts key and message pairs, built on the
 * first call and returned by reference to every caller after it.
 */
#include "integrations/opnsense/cmd/vantor-opnsense/text.h"

namespace vantor::opnsense {

const bridge::Texts& mainTexts() {
  // This function-local static is initialised once, and C++11 makes that thread-safe. It is
  // heap-allocated and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const auto* texts = new bridge::Texts{
      {"title", "OPNsense sign-in"},
      {"relayMessage", "OPNsense on {host}"},
      {"ready", "Ready. Sign in from the OPNsense login page."},
      {"invalidRequest", "This sign-in request isn't from OPNsense on this firewall."},
      {"expired", "This sign-in expired. Start again from OPNsense."},
      {"error", "Sign-in failed. Start again from OPNsense."},
      {"refused", "{email} has no OPNsense account here."},
      {"askAdmin", "Ask an administrator to add a user with the email {user} under System › Access › Users."},
      {"back", "Back to OPNsense"},
      {"linkTitle", "Add a passkey for OPNsense"},
  };
  return *texts;
}

}  // namespace vantor::opnsense
