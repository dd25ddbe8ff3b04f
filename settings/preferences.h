// The user's settings: the five gains and the listening controls, persisted in the settings
// folder as little-endian int32 fields. The first 24 bytes are the file older builds write and
// read (reserved and the five gains); the listening controls follow, behind a tag that says
// they are ours (see preferences.cpp for the layout).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "output/listening.h"

// The window thread writes the gains while the decode thread reads them: each field is
// atomic (relaxed), so a reader sees the old or the new value, never a torn one.
class Preferences {
public:
    Preferences();  // loads from DefaultPath()
    explicit Preferences(std::string path);
    // Saves when a value differs from what was loaded (or saved) and the file was read, or
    // when there was none and still is none: a file that exists but could not be read is
    // kept, and an unchanged record does not put stale values over another instance's save.
    ~Preferences();

    void Init();  // (re)loads from the file
    // Atomic (temporary file beside the target, then rename). Only the fields changed since
    // the load or the last save are written over what the file holds at that moment, so two
    // instances that changed different gains both keep theirs.
    bool Save();

    // $XDG_CONFIG_HOME/Tambry/InpPlugin_Sorvil.preferences (~/.config when unset).
    static std::string DefaultPath();

    std::atomic<int32_t> reserved;
    std::atomic<int32_t> gainlevel;
    std::atomic<int32_t> gain2level;
    std::atomic<int32_t> gaincenter;
    std::atomic<int32_t> gainrear;
    std::atomic<int32_t> gainlfe;
    // The listening controls as saved, each the int32 of its listening_s field (modes as
    // their enum values), in range once loaded.
    std::atomic<int32_t> drcmode;
    std::atomic<int32_t> drccut;
    std::atomic<int32_t> drcboost;
    std::atomic<int32_t> dialoguelevel;
    std::atomic<int32_t> folddown;
    std::atomic<int32_t> dualmono;
    std::atomic<bool> changed;  // the gains; the listening controls are handed on by set_listening

    std::string PrefsDataFile;

private:
    enum class Loaded { Absent, Read, Unreadable };
    static constexpr size_t kFields = 12;  // reserved, five gains, six listening controls
    std::atomic<int32_t> *Field(size_t i);
    const std::atomic<int32_t> *Field(size_t i) const;
    bool SameAsFile() const;

    Loaded fLoaded = Loaded::Absent;
    int32_t fFileValues[kFields] = {};  // the fields as loaded or last saved
};

extern Preferences ThePrefs;

// Working copies read by the gain stages; refreshed by the driver from ThePrefs.
extern int32_t m_gainlevel;
extern int32_t m_gain2level;
extern int32_t m_gaincenter;
extern int32_t m_gainrear;
extern int32_t m_gainlfe;

// Copies the five gains into the working copies and clears ThePrefs.changed.
void refresh_working_gains();

// The listening controls of a record, in range.
listening_s saved_listening(const Preferences &prefs = ThePrefs);

// The window's and the keys' change, any thread: the named fields of wanted (brought into
// range) go into ThePrefs, saved with the rest, and into what is heard from the next frame.
// The other controls heard stay as they are (a choice made for this run only keeps holding).
void change_saved_listening(const listening_s &wanted, unsigned fields);
