// The five user gains, persisted as 24 bytes (six little-endian int32) in the settings folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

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
    std::atomic<bool> changed;

    std::string PrefsDataFile;

private:
    enum class Loaded { Absent, Read, Unreadable };
    bool SameAsFile() const;

    Loaded fLoaded = Loaded::Absent;
    int32_t fFileValues[6] = {};  // the six fields as loaded or last saved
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
