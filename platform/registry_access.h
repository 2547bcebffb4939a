// Who may read a registry key: the stand-in for a key's security
// descriptor, for keys that hold a secret.
//
// Keys are readable by every user (docs/registry_store.md). A key whose
// values must not be (a stored password) is limited to its owner, who may
// write it, and one group, which may read it: its values file gets mode 0640
// and that group. Every later replacement of the file keeps its mode and
// group, whoever writes it (the store, QSettings, vreg).
#pragma once

#include <string>

#include "platform/registry.h"

struct stat;

namespace platform {

// Creates the key when needed (with an empty values file) and limits its
// values file to the owner and `group`. False with errno set on failure;
// ENOENT when the group does not exist, in which case the file is left
// readable by its owner alone.
bool limitKeyReaders(RegistryStore& store, const std::wstring& key, RegView view,
                     const std::string& group);

// Gives the new file `fd`, about to replace `replaced`, the mode and group of
// `replaced` when that exists; writers of a key's values file call it so
// that a limited key stays limited. False with errno set on failure.
bool keepAccessOf(int fd, const std::string& replaced);
// The same, for a replaced file of that status.
bool keepAccessOf(int fd, const struct stat& replaced);

}  // namespace platform
