import { get } from 'svelte/store';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { ble, settle } from './harness';
import { events, openWizard, wizardApp, type WizardApp } from './onboarding-helpers';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
});

const dots = () => document.querySelector('[data-testid="wizard-dots"]')!;
const dotLabel = () => dots().getAttribute('aria-label');
const shownStep = () => document.querySelector<HTMLElement>('[data-testid="wizard-body"]')!.dataset.step;
const primary = () => document.querySelector<HTMLButtonElement>('[data-testid="wizard-primary"]')!;
const chrono = () => document.querySelector('[data-testid="wizard-chrono"]')?.textContent ?? null;
const key = (app: WizardApp, k: string, target: EventTarget = document.body) => app.dom.fireEvent.keyDown(target, { key: k });

function setIntent(app: WizardApp, intent: 'stream' | 'desktop' | 'both' | null) {
  app.onboarding.wizardState.update((s) => ({ ...s, usageIntent: intent }));
}

describe('the step list', () => {
  test.each([
    [null, ['welcome', 'sensor', 'usage', 'theme', 'email', 'telemetry', 'done']],
    ['stream', ['welcome', 'sensor', 'usage', 'obs', 'theme', 'email', 'telemetry', 'done']],
    ['desktop', ['welcome', 'sensor', 'usage', 'desktop', 'theme', 'email', 'telemetry', 'done']],
    ['both', ['welcome', 'sensor', 'usage', 'obs', 'desktop', 'theme', 'email', 'telemetry', 'done']],
  ] as const)('intent %s: the wizard walks %j, one dot per step, announced as step n of count', async (intent, steps) => {
    const app = await wizardApp({ dom: true });
    await openWizard(app);
    const seen: [string | undefined, string | null, number][] = [];
    for (;;) {
      await settle();
      seen.push([shownStep(), dotLabel(), dots().querySelectorAll('.dot').length]);
      if (shownStep() === 'usage' && intent) await app.dom.fireEvent.click(document.querySelector(`[data-intent="${intent}"]`)!);
      if (shownStep() === 'done') break;
      await app.dom.fireEvent.click(primary());
    }
    // Until the choice is made the list is the one of no intent.
    const count = (i: number) => (i < 3 ? 7 : steps.length);
    expect(seen).toEqual(steps.map((s, i) => [s, `Step ${i + 1} of ${count(i)}`, count(i)]));
    // Every forward move reports the step it leaves.
    expect(events(app).filter(([e]) => e === 'onboarding_step_completed').map(([, p]) => p)).toEqual(
      steps.slice(0, -1).map((step) => ({ step })),
    );
    expect(primary().textContent).toBe('Get started');
  });

  test('going back from "desktop" and choosing "stream" drops "desktop"; the next move goes to "obs"', async () => {
    const app = await wizardApp({ dom: true });
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, usageIntent: 'both', currentStep: 'desktop' }));
    await settle();
    expect(dotLabel()).toBe('Step 5 of 9');
    await app.dom.fireEvent.click(document.querySelector('[data-testid="wizard-back"]')!);
    await app.dom.fireEvent.click(document.querySelector('[data-testid="wizard-back"]')!);
    expect(shownStep()).toBe('usage');
    await app.dom.fireEvent.click(document.querySelector('[data-intent="stream"]')!);
    await app.dom.fireEvent.click(document.querySelector('[data-intent="stream"]')!);
    expect(dotLabel()).toBe('Step 3 of 8');
    expect(document.querySelector('[data-intent="stream"]')!.getAttribute('aria-checked')).toBe('true');
    await app.dom.fireEvent.click(primary());
    expect(shownStep()).toBe('obs');
    await app.dom.fireEvent.click(primary());
    expect(shownStep()).toBe('theme');
    // A click counts also when the choice does not change; going back sends nothing.
    expect(events(app).filter(([e]) => e === 'usage_intent_selected')).toEqual([
      ['usage_intent_selected', { intent: 'stream' }],
      ['usage_intent_selected', { intent: 'stream' }],
    ]);
  });

  test('Back is disabled on the first step; a step outside the list moves nowhere', async () => {
    const app = await wizardApp({ dom: true });
    await openWizard(app);
    expect(document.querySelector<HTMLButtonElement>('[data-testid="wizard-back"]')!.disabled).toBe(true);
    app.onboarding.wizardState.update((s) => ({ ...s, currentStep: 'obs' }));
    app.onboarding.nextStep();
    app.onboarding.previousStep();
    expect(get(app.onboarding.wizardState).currentStep).toBe('obs');
    expect(app.onboarding.stepIndex(get(app.onboarding.wizardState))).toBe(-1);
  });
});

describe('keys', () => {
  // [case, step, draft, key, in the field, step after, wizard still open]
  test.each([
    ['Escape outside the field skips', 'sensor', '', 'Escape', false, 'sensor', false],
    ['Escape in the e-mail field skips', 'email', 'a@b.co', 'Escape', true, 'email', false],
    ['ArrowRight in the field only moves the caret', 'email', '', 'ArrowRight', true, 'email', true],
    ['ArrowLeft in the field only moves the caret', 'email', '', 'ArrowLeft', true, 'email', true],
    ['ArrowRight outside the field moves on', 'welcome', '', 'ArrowRight', false, 'sensor', true],
    ['ArrowRight with an empty draft moves on without a request', 'email', '', 'ArrowRight', false, 'telemetry', true],
    ['ArrowRight with an invalid draft stays', 'email', 'not an address', 'ArrowRight', false, 'email', true],
    ['ArrowRight on "done" does nothing', 'done', '', 'ArrowRight', false, 'done', true],
    ['ArrowLeft goes back', 'sensor', '', 'ArrowLeft', false, 'welcome', true],
    ['ArrowLeft on the first step does nothing', 'welcome', '', 'ArrowLeft', false, 'welcome', true],
    ['another key does nothing', 'sensor', '', 'Enter', false, 'sensor', true],
  ] as const)('%s', async (_name, step, draft, k, inField, after, open) => {
    const app = await wizardApp({ dom: true });
    const fetchSpy = vi.fn();
    vi.stubGlobal('fetch', fetchSpy);
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, currentStep: step, emailDraft: draft }));
    await settle();
    const target = inField ? document.getElementById('onboarding-email')! : document.body;
    await key(app, k, target);
    await settle();
    expect([get(app.onboarding.wizardState).currentStep, get(app.onboarding.wizardOpen)]).toEqual([after, open]);
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  test('ArrowRight with a valid draft submits and moves on only once the address was accepted; meanwhile keys wait', async () => {
    vi.stubEnv('VITE_HALVO_API_HOST', 'api.halvo.test');
    const app = await wizardApp({ dom: true });
    const answer = app.deferred<Response>();
    const fetchSpy = vi.fn(() => answer.promise);
    vi.stubGlobal('fetch', fetchSpy);
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, currentStep: 'email', emailDraft: ' me@halvo.test ' }));
    await settle();
    expect(primary().textContent).toBe('Subscribe & continue');
    await key(app, 'ArrowRight');
    await settle();
    expect(fetchSpy).toHaveBeenCalledTimes(1);
    expect(primary().textContent).toBe('Subscribing…');
    expect(primary().disabled).toBe(true);
    expect(document.querySelector<HTMLInputElement>('#onboarding-email')!.disabled).toBe(true);
    await key(app, 'ArrowRight');
    await settle();
    expect(fetchSpy).toHaveBeenCalledTimes(1);
    expect(shownStep()).toBe('email');
    answer.resolve(new Response(null, { status: 204 }));
    await settle();
    expect(shownStep()).toBe('telemetry');
    // Back on the step: the accepted address is shown disabled and never sent again.
    await key(app, 'ArrowLeft');
    await settle();
    expect(document.querySelector('[data-testid="email-ok"]')!.textContent).toBe('Got it. Talk soon.');
    expect(document.querySelector<HTMLInputElement>('#onboarding-email')!.disabled).toBe(true);
    expect(primary().textContent).toBe('Continue');
    await key(app, 'ArrowRight');
    await settle();
    expect(shownStep()).toBe('telemetry');
    expect(fetchSpy).toHaveBeenCalledTimes(1);
  });

  test('Escape while the video is full screen closes only the video; the next Escape skips', async () => {
    const app = await wizardApp({ dom: true });
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, usageIntent: 'stream', currentStep: 'obs' }));
    await settle();
    const video = document.querySelector<HTMLVideoElement>('[data-testid="obs-video"]')!;
    expect([video.autoplay, video.loop, video.muted, video.preload]).toEqual([true, true, true, 'metadata']);
    expect(video.getAttribute('src')).toMatch(/obs-tutorial.*\.mp4$/);
    await app.dom.fireEvent.dblClick(video);
    const view = () => document.querySelector<HTMLElement>('[data-testid="video-fullscreen"]');
    expect(view()).not.toBeNull();
    // A click on the video keeps the view; the backdrop or the close button closes it.
    await app.dom.fireEvent.click(view()!.querySelector('video')!);
    expect(view()).not.toBeNull();
    await key(app, 'Escape');
    await settle();
    expect(view()).toBeNull();
    expect(get(app.onboarding.wizardOpen)).toBe(true);
    await app.dom.fireEvent.click(document.querySelector('[aria-label="View fullscreen"]')!);
    await app.dom.fireEvent.click(view()!.querySelector('[aria-label="Close fullscreen"]')!);
    expect(view()).toBeNull();
    await key(app, 'Escape');
    await settle();
    expect(get(app.onboarding.wizardOpen)).toBe(false);
  });
});

describe('the demo video', () => {
  // The web view of the app plays media only from a blob, not from the page's own scheme.
  test.each([
    ['read', 'blob:halvo/1', () => Promise.resolve(new Response(new Blob(['mp4'], { type: 'video/mp4' })))],
    ['not found', 'asset', () => Promise.resolve(new Response(null, { status: 404 }))],
    ['unreadable', 'asset', () => Promise.reject(new TypeError('Load failed'))],
  ])('the video file %s: both views play the %s address; leaving the step frees a blob', async (_, source, answer) => {
    const fetchSpy = vi.fn(answer);
    vi.stubGlobal('fetch', fetchSpy);
    const revoke = vi.fn();
    vi.stubGlobal('URL', Object.assign(class extends URL {}, { createObjectURL: vi.fn(() => 'blob:halvo/1'), revokeObjectURL: revoke }));
    const app = await wizardApp({ dom: true });
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, usageIntent: 'stream', currentStep: 'obs' }));
    await settle();
    expect(fetchSpy).toHaveBeenCalledTimes(1);
    const asset = fetchSpy.mock.calls[0][0] as unknown as string;
    expect(asset).toMatch(/obs-tutorial.*\.mp4$/);
    const expected = source === 'asset' ? asset : source;
    await app.dom.fireEvent.dblClick(document.querySelector('[data-testid="obs-video"]')!);
    const sources = [...document.querySelectorAll('video')].map((v) => v.getAttribute('src'));
    expect(sources).toEqual([expected, expected]);
    await key(app, 'Escape');
    await key(app, 'ArrowRight');
    await settle();
    expect(shownStep()).toBe('theme');
    expect(revoke.mock.calls).toEqual(source === 'asset' ? [] : [[source]]);
  });
});

describe('skipping by the backdrop', () => {
  test.each([
    ['press and release on the backdrop', 'backdrop', true],
    ['press in the e-mail field, release on the backdrop', 'field', false],
    ['press on the backdrop, release inside the dialog', 'backdrop-dialog', false],
  ])('%s', async (_name, where, skips) => {
    const app = await wizardApp({ dom: true });
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, currentStep: 'email' }));
    await settle();
    const backdrop = document.querySelector('[data-testid="wizard-backdrop"]')!;
    const field = document.getElementById('onboarding-email')!;
    await app.dom.fireEvent.mouseDown(where === 'field' ? field : backdrop);
    // The click goes to the common ancestor of press and release.
    await app.dom.fireEvent.click(where === 'backdrop-dialog' ? document.querySelector('[role="dialog"]')! : backdrop);
    await settle();
    expect(get(app.onboarding.wizardOpen)).toBe(!skips);
  });
});

describe('the chrono and the done line', () => {
  test.each([
    [0, '0:00'],
    [-2500, '0:00'],
    [59_999, '0:59'],
    [61_000, '1:01'],
    [5_998_999, '99:58'],
    [5_999_000, '99:59'],
    [6_000_000, '99:59'],
    [36_000_000, '99:59'],
  ])('%i ms after the first move the chrono reads %s', async (ms, text) => {
    const { onboarding } = await wizardApp();
    expect(onboarding.chronoText(1_000_000, 1_000_000 + ms)).toBe(text);
  });

  test.each([
    [179_999, true, "Done in 2:59. Right on target, nicely played."],
    [180_000, true, "Done in 3:00. Sensor pairing's the slow part, next launch reconnects on its own, you'll be back on screen in seconds."],
    [359_999, true, "Done in 5:59. Sensor pairing's the slow part, next launch reconnects on its own, you'll be back on screen in seconds."],
    [360_000, true, 'Done in 6:00. Pairing eats most of it, once your sensor remembers Halvo, every next launch is instant.'],
    [6_000_000, true, 'Done in 100:00. Pairing eats most of it, once your sensor remembers Halvo, every next launch is instant.'],
    [5_000, false, "Done in 0:05. Pair your sensor when you're ready, that's the only step that takes any real time."],
    [900_000, false, "Done in 15:00. Pair your sensor when you're ready, that's the only step that takes any real time."],
    [null, true, null],
  ])('elapsed %s ms, heart rate seen %s', async (elapsedMs, firstBpmReported, text) => {
    const { onboarding } = await wizardApp();
    expect(onboarding.doneLine({ elapsedMs, firstBpmReported })).toBe(text);
  });

  test('the chrono starts at the first move, hides on "done" and comes back counting; "done" keeps its first time', async () => {
    vi.useFakeTimers({ now: new Date('2026-12-16T12:00:00Z') });
    const app = await wizardApp({ dom: true });
    await openWizard(app);
    expect(chrono()).toBeNull();
    vi.advanceTimersByTime(5000);
    await app.dom.fireEvent.click(primary());
    expect(chrono()).toBe('0:00');
    vi.advanceTimersByTime(125_000);
    await settle();
    expect(chrono()).toBe('2:05');
    app.onboarding.wizardState.update((s) => ({ ...s, currentStep: 'telemetry', firstBpmReported: true }));
    await settle();
    await app.dom.fireEvent.click(primary());
    expect(shownStep()).toBe('done');
    expect(chrono()).toBeNull();
    expect(get(app.onboarding.wizardState).elapsedMs).toBe(125_000);
    expect(document.querySelector('[data-testid="done-line"]')!.textContent).toBe('Done in 2:05. Right on target, nicely played.');
    await key(app, 'ArrowLeft');
    vi.advanceTimersByTime(60_000);
    await settle();
    expect(chrono()).toBe('3:05');
    await key(app, 'ArrowRight');
    await settle();
    expect(get(app.onboarding.wizardState).elapsedMs).toBe(125_000);
    expect(document.body.style.overflow).toBe('hidden');
  });
});

describe('finishing', () => {
  // [case, stored consent, flip the switch, reason, consent stored, event]
  test.each([
    ['completed with the events on', true, false, 'completed', true, 'onboarding_completed'],
    ['completed after switching the events off', true, true, 'completed', false, 'onboarding_completed'],
    ['skipped with the events off from before, switched on', false, true, 'skipped', true, 'onboarding_skipped'],
    ['skipped with the consent unreadable', 'fail', false, 'skipped', true, 'onboarding_skipped'],
  ] as const)('%s: consent, then settings, then the event, then close', async (_name, stored, flip, reason, consentStored, event) => {
    const app = await wizardApp({ dom: true, consent: stored });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const order: string[] = [];
    app.mock.handle('telemetry_set_consent', (a) => void order.push(`consent ${a.optIn}`));
    app.mock.handle('update_app_settings', (a) => {
      order.push(`settings ${JSON.stringify(a.next)}`.replace(/.*("onboardingCompleted".*)}/, 'settings {$1}'));
      return a.next;
    });
    app.mock.handle('telemetry_track', (a) => void order.push(`event ${a.event}`));
    app.onboarding.wizardOpen.subscribe((open) => void order.push(`open ${open}`));
    await openWizard(app);
    if (stored === 'fail') expect(warn).toHaveBeenCalledWith('onboarding: failed to read telemetry consent', 'store unreadable');
    app.onboarding.wizardState.update((s) => ({ ...s, currentStep: 'telemetry' }));
    await settle();
    const consentSwitch = document.querySelector('[aria-label="Telemetry consent"]')!;
    expect(consentSwitch.getAttribute('aria-pressed')).toBe(String(stored !== false));
    if (flip) await app.dom.fireEvent.click(consentSwitch);
    expect(app.mock.names()).not.toContain('telemetry_set_consent');
    app.onboarding.wizardState.update((s) => ({ ...s, currentStep: reason === 'completed' ? 'done' : 'theme', firstBpmReported: true, elapsedMs: 62_500 }));
    order.length = 0;
    await settle();
    // However often it is asked for, the finish runs once.
    if (reason === 'completed') {
      await app.dom.fireEvent.click(primary());
      await app.dom.fireEvent.click(primary());
    }
    await key(app, 'Escape');
    await key(app, 'Escape');
    await settle();
    expect(order).toEqual([
      `consent ${consentStored}`,
      'settings {"onboardingCompleted":true,"marketingEmailOptIn":false}',
      `event ${event}`,
      'open false',
    ]);
    expect(events(app).at(-1)).toEqual(
      reason === 'completed'
        ? [event, { at_step: 'done', sensor_paired: true, duration_seconds: 63 }]
        : [event, { at_step: 'theme' }],
    );
  });

  test('failures to store the consent and the settings are logged; the event is still sent and the wizard closes', async () => {
    const app = await wizardApp();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    app.mock.handle('telemetry_set_consent', () => Promise.reject('disk full'));
    app.mock.handle('update_app_settings', () => Promise.reject('disk full'));
    await openWizard(app);
    await app.onboarding.finishOnboarding('completed');
    expect(warn).toHaveBeenCalledWith('onboarding: failed to persist telemetry consent', 'disk full');
    expect(error).toHaveBeenCalledWith('onboarding: failed to persist onboarding flag', 'disk full');
    // Not timed and no heart rate: no duration.
    expect(events(app).at(-1)).toEqual(['onboarding_completed', { at_step: 'welcome', sensor_paired: false }]);
    expect(get(app.onboarding.wizardOpen)).toBe(false);
  });

  test('a replay starts fresh, and skipping before the e-mail step stores the opt-in false', async () => {
    const app = await wizardApp();
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, marketingOptIn: true, currentStep: 'telemetry', usageIntent: 'both' }));
    await app.onboarding.finishOnboarding('completed');
    // Closing leaves the state; the next opening resets it.
    expect(get(app.onboarding.wizardState).marketingOptIn).toBe(true);
    await openWizard(app);
    expect(get(app.onboarding.wizardState)).toEqual(app.onboarding.freshWizardState(true));
    expect(events(app).at(-1)).toEqual(['onboarding_started', {}]);
    await app.onboarding.finishOnboarding('skipped');
    const stored = app.mock.calls.filter((c) => c.cmd === 'update_app_settings').map((c) => (c.args.next as Record<string, unknown>).marketingEmailOptIn);
    expect(stored).toEqual([true, false]);
  });

  test('Skip while a submission runs waits for its answer and stores the opt-in it brought', async () => {
    vi.stubEnv('VITE_HALVO_API_HOST', 'api.halvo.test');
    const app = await wizardApp({ dom: true });
    const answer = app.deferred<Response>();
    vi.stubGlobal('fetch', vi.fn(() => answer.promise));
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, currentStep: 'email', emailDraft: 'me@halvo.test' }));
    await settle();
    await app.dom.fireEvent.click(primary());
    await app.dom.fireEvent.click(document.querySelector('[aria-label="Skip onboarding"]')!);
    await settle();
    expect(app.mock.names()).not.toContain('update_app_settings');
    expect(get(app.onboarding.wizardOpen)).toBe(true);
    answer.resolve(new Response('{}', { status: 200 }));
    await settle(60);
    const settings = app.mock.calls.find((c) => c.cmd === 'update_app_settings')!.args.next as Record<string, unknown>;
    expect(settings.marketingEmailOptIn).toBe(true);
    // The accepted answer does not move the finishing wizard on.
    expect(events(app).at(-1)).toEqual(['onboarding_skipped', { at_step: 'email' }]);
    expect(get(app.onboarding.wizardOpen)).toBe(false);
  });
});

describe('the sensor step', () => {
  test('the help shows after 10 s of nothing found and stays away once a device is listed', async () => {
    vi.useFakeTimers();
    const app = await wizardApp({ dom: true });
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, currentStep: 'sensor' }));
    await settle();
    const help = () => document.querySelector('[data-testid="sensor-help"]');
    vi.advanceTimersByTime(9_999);
    await settle();
    expect(help()).toBeNull();
    vi.advanceTimersByTime(1);
    await settle();
    expect(help()!.querySelector('a')!.getAttribute('rel')).toBe('noreferrer noopener');
    app.stores.discoveredDevices.set([{ name: 'Strap', address: 'AA:BB:CC:DD:EE:01', rssi: -50 }]);
    await settle();
    expect(help()).toBeNull();
    app.stores.discoveredDevices.set([]);
    await settle();
    expect(help()).toBeNull();
    // A new visit with devices already listed never shows it.
    await key(app, 'ArrowLeft');
    app.stores.discoveredDevices.set([{ name: 'Strap', address: 'AA:BB:CC:DD:EE:01', rssi: -50 }]);
    await key(app, 'ArrowRight');
    vi.advanceTimersByTime(20_000);
    await settle();
    expect(help()).toBeNull();
  });

  test('the first heart rate is reported once per opening, also when it was there before the step', async () => {
    const app = await wizardApp({ dom: true });
    app.stores.bleState.set(ble('connected', { deviceName: 'Strap', address: 'AA:BB:CC:DD:EE:01' }) as never);
    app.stores.monitorSnapshot.update((m) => ({ ...m, vitals: { bpm: 71 } as never }));
    await openWizard(app);
    await key(app, 'ArrowRight');
    await settle();
    expect(document.querySelector('[data-testid="live-reading"] [data-testid="bpm-value"]')!.textContent).toBe('71');
    await key(app, 'ArrowLeft');
    await key(app, 'ArrowRight');
    await settle();
    expect(events(app).filter(([e]) => e === 'first_bpm_displayed')).toEqual([['first_bpm_displayed', {}]]);
    expect(get(app.onboarding.wizardState).firstBpmReported).toBe(true);
  });
});

describe('the steps\' lines with bold words', () => {
  // The markup as drawn, without the framework's comment anchors.
  const drawn = (selector: string) => document.querySelector(selector)!.innerHTML.replace(/<!--[^]*?-->/g, '');
  test.each([
    ['obs', '[data-testid="step-obs"] .subtitle', 'Add a <strong>Browser</strong> source in OBS and paste this URL.<br>Set the Browser source to at least 150×150&nbsp;px.'],
    ['desktop', '[data-testid="step-desktop"] .hint', "Window size and the drag shortcut live in the <strong>Style</strong> page once you're done here."],
    ['theme', '[data-testid="theme-empty"] p', "Once you're done with the tour, import a skin from the <strong>Style</strong> page."],
    ['done', '[data-testid="step-done"] .subtitle', 'Everything lives in <strong>Style</strong> or <strong>Settings</strong><br>You can replay this tour anytime.'],
  ] as const)('"%s" draws %s as it always read', async (step, selector, html) => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.reject(new TypeError('no video here'))));
    const app = await wizardApp({ dom: true });
    await openWizard(app);
    app.onboarding.wizardState.update((s) => ({ ...s, usageIntent: 'both', currentStep: step }));
    await settle();
    expect(drawn(selector)).toBe(html);
  });
});
