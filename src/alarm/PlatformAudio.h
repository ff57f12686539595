#pragma once

class AudioBackend;

// The platform's own sound service, created on first use and kept for the life of the process.
AudioBackend *PlatformAudioBackend();
