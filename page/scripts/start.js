// Every area has set itself up above; the last act is showing the view the fragment names.
show(fromHash());
// The launcher's note stands after this script, where the heartbeat goes.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', sayLauncherNote, { once: true });
else sayLauncherNote();
