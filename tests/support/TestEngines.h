#pragma once
// The engines a screen is given, each the test's own (never the process-wide ones).
#include "Alerts.h"
#include "M4AFileConverter.h"
#include "RecorderViewController.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKRecorder.h"

struct TestEngines {
    RecorderViewController::Collaborators collaborators(TKDocumentManager& manager, Alerts& alerts)
    {
        return {manager, recorder, player, editor, converter, alerts};
    }

    TKRecorder recorder;
    TKAudioPlayer player;
    TKAudioEditor editor;
    M4AFileConverter converter;
};
