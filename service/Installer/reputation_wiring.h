// What joins the reputation client to the rest of the service: hooks the engine content
// and the on-access scanner call (they cannot depend on the reputation library), and the
// registry values the background scan reads for program folders.
#pragma once

namespace halvo {

class ISettingsManager;

// Installs the reputation client's settings writer for engine content updates and the
// binding of its notification handler to the scan queue. Idempotent.
void install_reputation_hooks();

// Writes HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion" "ProgramFilesDir" and
// "CommonFilesDir" when absent; present values are kept. False when a write failed.
bool write_program_folder_values();

// The install step for the cloud client's credentials: the defaults (kept when stored),
// and the writer through which the installation's content update stores the credentials
// its content carries (the hooks above).
bool install_client_credentials(ISettingsManager* manager);

}  // namespace halvo
