// What the front end does by itself: the heart-rate history, the automatic start and stop of
// recording sessions as the sensor link comes and goes, and the update check after start.
import { get } from 'svelte/store';
import { fetchUpdate, startSession, stopSession } from './commands';
import { HISTORY_WINDOW_MS } from './constants';
import { errorText } from './errors';
import { logError } from './log';
import { appSettings, bleState, bpmHistory, pendingUpdate, sessionState } from './stores';
import { LOG } from './texts';
import type { BleStatus, HeartRatePoint, MonitorSnapshot } from './types';

/** Adds the payload's heart rate at `now` and drops every point not later than now − 300 s. */
export function recordHeartRate(payload: MonitorSnapshot, now: number = Date.now()): void {
  const vitals = payload.vitals;
  if (!vitals) return;
  const from = now - HISTORY_WINDOW_MS;
  // One new list per value, made at its final size: the history runs to thousands of points,
  // and a list grown or copied on the way is garbage the page's collector has to find.
  bpmHistory.update((points) => {
    let kept = 0;
    for (const p of points) if (p.time > from) kept += 1;
    const next = new Array<HeartRatePoint>(kept + 1);
    let i = 0;
    for (const p of points) if (p.time > from) next[i++] = p;
    next[kept] = { time: now, bpm: vitals.bpm };
    return next;
  });
}

// The back end's answer to a stop when it holds no session.
const NO_ACTIVE_SESSION = 'No active session';

const LINKED: readonly string[] = ['connected', 'reconnecting', 'connecting'];
const UNLINKED: readonly string[] = ['connectionLost', 'idle'];

let orchestrating = false;

/**
 * Starts a session when the link becomes connected and stops it when the link is lost. Status
 * changes are handled one at a time in arrival order, so "previous" is always the status of the
 * change handled before, and no second start can leave before the first has answered.
 */
export function startSessionOrchestration(): void {
  if (orchestrating) return;
  orchestrating = true;
  let previous: BleStatus = get(bleState).status;
  // A start answered before its "session-state-changed" arrived still counts as active, so a
  // loss handled right after it stops that session. Once the store has shown that session it
  // alone decides: a session the user stopped, or one the data reset dropped, is not stopped.
  let unseenStart: string | null = null;
  let seenWhileStarting: Set<string> | null = null;
  sessionState.subscribe((s) => {
    if (s.sessionId === null) return;
    seenWhileStarting?.add(s.sessionId);
    if (s.sessionId === unseenStart) unseenStart = null;
  });
  const active = () => get(sessionState).active || unseenStart !== null;
  const queue: BleStatus[] = [];
  let draining = false;

  const handle = async (prev: BleStatus, next: BleStatus) => {
    if (next === 'connected' && prev !== 'connected' && !active()) {
      try {
        seenWhileStarting = new Set();
        const id = await startSession();
        unseenStart = seenWhileStarting.has(id) ? null : id;
      } catch (e) {
        logError(LOG.autoStart, e);
      }
      seenWhileStarting = null;
    }
    if (LINKED.includes(prev) && UNLINKED.includes(next) && active()) {
      try {
        await stopSession();
      } catch (e) {
        // The link state and the session state come on separate events: the loss may arrive
        // before the news that the back end holds no session any more (the data reset drops
        // the recording, then the link). Nothing is then left to stop.
        if (errorText(e) !== NO_ACTIVE_SESSION) logError(LOG.autoStop, e);
      }
      unseenStart = null;
    }
  };

  const drain = async () => {
    draining = true;
    while (queue.length > 0) {
      const next = queue.shift()!;
      await handle(previous, next);
      previous = next;
    }
    draining = false;
  };

  bleState.subscribe((b) => {
    queue.push(b.status);
    if (!draining) void drain();
  });
}

/** Checks once for an update: installs it at once in "install" mode, else offers it. */
export async function checkForUpdate(): Promise<void> {
  const settings = get(appSettings);
  if (!settings.autoUpdateEnabled) return;
  try {
    const update = await fetchUpdate();
    if (!update) return;
    if (settings.autoUpdateMode === 'install') await update.install();
    else pendingUpdate.set(update);
  } catch (e) {
    logError(LOG.autoUpdate, e);
  }
}

export function isOnboardingNeeded(): boolean {
  return !get(appSettings).onboardingCompleted;
}
