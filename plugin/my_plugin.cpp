// MyPlugin: the entry point, file recognition, song information and the type description.
// Playback lives in playback.cpp.

#include "plugin/my_plugin.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demux/dvd_title.h"
#include "demux/matroska_input.h"
#include "demux/transport_stream.h"
#include "demux/wrapped_input.h"
#include "platform/interface.h"
#include "platform/kernel.h"
#include "platform/message.h"
#include "platform/storage.h"
#include "settings/preferences.h"
#include "settings/prefs_window.h"

// --- The plug-in ----------------------------------------------------------------------

extern "C" InputPlugin *NewPlugin(int *version)
{
    if (version != nullptr)
        *version = 3;
    return new MyPlugin();
}

MyPlugin::MyPlugin() : PlayInfo(nullptr), OutBuffer(static_cast<char *>(malloc(kFrameBytes)))
{
    Name = "Ac3";
    Description = "Sorvil Tambry plugin for BeOS";
    HostValue = 0;
    HostFlag = false;
    // Without OutBuffer the object still answers everything but InitPlaying, which fails.
}

MyPlugin::~MyPlugin()
{
    // For a host that deletes the object without stopping the play or calling Cleanup: the
    // decode thread must not outlive the image it runs in.
    if (PlayInfo != nullptr)
        CleanupPlaying();
    free(OutBuffer);
}

void MyPlugin::Init()
{
    RI3RuMainWindow::WindowSemaphore = create_sem(1, "PluginPanelMainWindow");
    // The saved listening controls are heard from the first play on; a host may set others
    // for its run after this.
    set_listening(saved_listening());
}

void MyPlugin::Cleanup()
{
    delete_sem(RI3RuMainWindow::WindowSemaphore);
    BMessenger messenger(RI3RuMainWindow::the_win.load());
    if (messenger.IsValid())
        messenger.SendMessage(B_QUIT_REQUESTED);
    RI3RuMainWindow::WaitForNoWindow(99999);

    free(OutBuffer);
    OutBuffer = nullptr;
}

bool MyPlugin::About(bool quiet)
{
    if (quiet)
        return true;
    if (!interface_display_available()) {
        fprintf(stderr, "No display available: the About box is not shown\n");
        return true;
    }

    BAlert *alert = new BAlert("About",
                               "Sorvil\n"
                               "Plays AC-3 files and the AC-3 audio of DVD program streams.\n"
                               "Version " SORVIL_VERSION,
                               "OK");
    BTextView *view = alert->TextView();
    if (view != nullptr) {
        // The product name, the first six letters, in bold at 24 points.
        view->SetStylable(true);
        view->Select(0, 6);
        view->SetFontAndColor(be_bold_font, B_FONT_ALL, nullptr);
        BFont font;
        view->GetFontAndColor(2, &font, nullptr);
        font.SetSize(24.0);
        view->SetFontAndColor(&font, B_FONT_ALL, nullptr);
    }
    alert->Go();
    return true;
}

bool MyPlugin::Prefs(bool quiet)
{
    if (quiet)
        return true;
    if (!interface_display_available()) {
        fprintf(stderr, "No display available: the preferences window is not shown\n");
        return false;
    }

    // Held while a window exists: failing to get it means there is one to bring forward.
    if (acquire_sem_etc(RI3RuMainWindow::WindowSemaphore, 1, B_RELATIVE_TIMEOUT, 50) == B_OK)
        RI3RuMainWindow::CreateWindow();
    else
        RI3RuMainWindow::ShowWindow();
    return true;
}

bool MyPlugin::Edit(const char *, bool) { return false; }

bool MyPlugin::GetMimeType(BMimeType *type, int index)
{
    if (type == nullptr)
        return false;
    // The AC-3 stream, and S/PDIF captures of it; transport streams (television recordings,
    // camcorders, Blu-ray rips) and Matroska and WebM files (rips), of which only those with
    // AC-3 audio are ours. A WAV's type is every WAV's: it is known by its content instead.
    static const char *const kTransport[] = {"ts", "m2ts", "mts", "m2t", "tp", "trp", nullptr};
    static const char *const kAc3[] = {"ac3", nullptr};
    static const char *const kSpdif[] = {"spdif", nullptr};
    static const char *const kMka[] = {"mka", nullptr};
    static const char *const kMkv[] = {"mkv", nullptr};
    static const char *const kWebm[] = {"webm", nullptr};
    static const struct {
        const char *mime;
        const char *const *extensions;
        const char *description;
    } kTypes[] = {
        {"audio/x-ac3", kAc3, "Dolby AC3 File"},
        {"audio/x-spdif", kSpdif, "Dolby AC3 in S/PDIF (IEC 61937) File"},
        {"video/mp2t", kTransport, "MPEG Transport Stream with Dolby AC3"},
        {"audio/x-matroska", kMka, "Matroska Audio File"},
        {"video/x-matroska", kMkv, "Matroska File"},
        {"audio/webm", kWebm, "WebM Audio File"},
        {"video/webm", kWebm, "WebM File"},
    };
    if (index < 0 || index >= int(sizeof kTypes / sizeof kTypes[0]))
        return false;
    type->SetTo(kTypes[index].mime);
    BMessage extensions;
    for (const char *const *ext = kTypes[index].extensions; *ext; ++ext)
        extensions.AddString("extensions", *ext);
    type->SetFileExtensions(&extensions);
    type->SetLongDescription(kTypes[index].description);
    return true;
}

bool MyPlugin::IsOur(const char *path)
{
    if (path == nullptr)
        return false;

    BNode node(path);
    BNodeInfo nodeInfo(&node);
    char type[B_MIME_TYPE_LENGTH];
    // MIME types compare without regard to case.
    if (nodeInfo.GetType(type) == B_OK && BMimeType::IsValid(type) &&
        (strcasecmp(type, "audio/ac3") == 0 || strcasecmp(type, "audio/x-ac3") == 0))
        return true;

    const char *dot = strrchr(path, '.');
    if (strncasecmp(path, "http://", 7) == 0)
        return false;
    if (dvd_path_names_disc(path))
        return true;
    if (dot != nullptr &&
        (strcasecmp(dot, ".ac3") == 0 || strcasecmp(dot, ".vob") == 0 || strcasecmp(dot, ".spdif") == 0))
        return true;
    // A transport stream, Matroska or WebM file, whatever its name or type: ours when it
    // carries AC-3; one of other audio alone is left to other plug-ins.
    if (transport_stream_has_ac3(path) || matroska_file_has_ac3(path))
        return true;
    // AC-3 in a WAV file or in S/PDIF bursts, whatever the name; a WAV of other audio is not
    // ours, whatever the name.
    const wrap_kind kind = wrap_examine_file(path).kind;
    return kind == WRAP_WAV_AC3 || kind == WRAP_BURSTS;
}

bool MyPlugin::GetSongInfo(const char *path, PlayerInfoStruct *info)
{
    if (path == nullptr || info == nullptr)
        return false;

    // The file name part; a path without '/' is a file name already.
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    strncpy(info->Title, name, sizeof(info->Title) - 1);
    info->Title[sizeof(info->Title) - 1] = '\0';

    info->InfoKind = 0;
    info->SongLength = 0;
    info->SongBitRate = 0;
    info->SongSampleRate = 48000;
    info->FlagA = 1;
    info->FlagB = 0;
    return true;
}

void MyPlugin::AbortPlaying() {}

void MyPlugin::Pause(bool) {}

void MyPlugin::NewSpeed(long) {}

void MyPlugin::NewVolume(long) {}

void MyPlugin::SetListening(const listening_s &wanted) { set_listening(wanted); }

bool MyPlugin::GetListening(listening_s *now)
{
    if (now == nullptr)
        return false;
    *now = listening_setting();
    return true;
}

void MyPlugin::SetDrcMode(drc_mode mode)
{
    listening_s wanted;
    wanted.drc = mode;
    change_saved_listening(wanted, kListenDrc);
    RI3RuMainWindow::ListeningChanged();
}

int32_t MyPlugin::GainLevel() { return ThePrefs.gainlevel.load(std::memory_order_relaxed); }

void MyPlugin::SetGainLevel(int32_t level)
{
    ThePrefs.gainlevel.store(level, std::memory_order_relaxed);
    ThePrefs.changed.store(true, std::memory_order_release);
}
