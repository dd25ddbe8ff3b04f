// MyPlugin: the entry point, file recognition, song information and the type description.
// Playback lives in playback.cpp.

#include "plugin/my_plugin.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "platform/message.h"
#include "platform/storage.h"

// --- Window side ------------------------------------------------------------------------
// The preferences window and the About box are built with the interface kit. Until that
// exists these do nothing: every caller goes through them, so filling them in is all that
// is needed.

[[maybe_unused]] static void
CreateWindowSemaphore()
{
}

[[maybe_unused]] static void
OpenOrRaisePrefsWindow()
{
}

[[maybe_unused]] static void
CloseWindowAndWait()
{
}

[[maybe_unused]] static void
RunAboutBox()
{
}

// --- The plug-in ----------------------------------------------------------------------

extern "C" InputPlugin *
NewPlugin(int *version)
{
	if (version != NULL)
		*version = 3;
	return new MyPlugin();
}


MyPlugin::MyPlugin()
	:
	PlayInfo(NULL),
	OutBuffer(static_cast<char *>(malloc(kFrameBytes)))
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
	if (PlayInfo != NULL)
		CleanupPlaying();
	free(OutBuffer);
}


void
MyPlugin::Init()
{
	CreateWindowSemaphore();
}


void
MyPlugin::Cleanup()
{
	CloseWindowAndWait();
	free(OutBuffer);
	OutBuffer = NULL;
}


bool
MyPlugin::About(bool quiet)
{
	if (quiet)
		return true;
	RunAboutBox();
	return true;
}


bool
MyPlugin::Prefs(bool quiet)
{
	if (quiet)
		return true;
	OpenOrRaisePrefsWindow();
	return true;
}


bool
MyPlugin::Edit(const char *, bool)
{
	return false;
}


bool
MyPlugin::GetMimeType(BMimeType *type, int index)
{
	if (index != 0 || type == NULL)
		return false;
	type->SetTo("audio/x-ac3");
	BMessage extensions;
	extensions.AddString("extensions", "ac3");
	type->SetFileExtensions(&extensions);
	type->SetLongDescription("Dolby AC3 File");
	return true;
}


bool
MyPlugin::IsOur(const char *path)
{
	if (path == NULL)
		return false;

	BNode node(path);
	BNodeInfo nodeInfo(&node);
	char type[B_MIME_TYPE_LENGTH];
	// MIME types compare without regard to case.
	if (nodeInfo.GetType(type) == B_OK && BMimeType::IsValid(type)
		&& (strcasecmp(type, "audio/ac3") == 0 || strcasecmp(type, "audio/x-ac3") == 0))
		return true;

	const char *dot = strrchr(path, '.');
	if (strncasecmp(path, "http://", 7) == 0)
		return false;
	if (dot == NULL)
		return false;
	return strcasecmp(dot, ".ac3") == 0 || strcasecmp(dot, ".vob") == 0;
}


bool
MyPlugin::GetSongInfo(const char *path, PlayerInfoStruct *info)
{
	if (path == NULL || info == NULL)
		return false;

	// The file name part; a path without '/' is a file name already.
	const char *slash = strrchr(path, '/');
	const char *name = slash != NULL ? slash + 1 : path;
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


void
MyPlugin::AbortPlaying()
{
}


void
MyPlugin::Pause(bool)
{
}


void
MyPlugin::NewSpeed(long)
{
}


void
MyPlugin::NewVolume(long)
{
}
