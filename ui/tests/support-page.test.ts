import { describe, expect, test } from 'vitest';
import { mailLink } from '../src/lib/support';
import { freshApp, settle } from './harness';

async function supportPage() {
  const app = await freshApp({ dom: true });
  app.mock.answer('plugin:shell.open', null);
  const Page = (await import('../src/pages/SupportPage.svelte')).default;
  const view = app.dom.render(Page);
  await settle();
  return { app, view };
}

describe('mail links', () => {
  test.each([
    ['support@halvo.example', 'Halvo support', 'mailto:support@halvo.example?subject=Halvo%20support'],
    ['c@halvo.example', 'Halvo custom overlay request', 'mailto:c@halvo.example?subject=Halvo%20custom%20overlay%20request'],
    ['a@b.example', "A-Z_a.z!~*'()", "mailto:a@b.example?subject=A-Z_a.z!~*'()"],
    ['a@b.example', 'x&y=z?#+', 'mailto:a@b.example?subject=x%26y%3Dz%3F%23%2B'],
    ['a@b.example', 'Übung 1–2', 'mailto:a@b.example?subject=%C3%9Cbung%201%E2%80%932'],
  ])('%s / %s', (address, subject, link) => {
    expect(mailLink(address, subject)).toBe(link);
  });

  test('the two buttons hand their links to the shell\'s open and nothing else', async () => {
    const { app } = await supportPage();
    await app.dom.fireEvent.click(app.dom.screen.getByText('Email support'));
    await app.dom.fireEvent.click(app.dom.screen.getByText('Email a commission inquiry'));
    expect(app.mock.calls).toEqual([
      { cmd: 'plugin:shell.open', args: { url: 'mailto:support@halvo.example?subject=Halvo%20support' } },
      { cmd: 'plugin:shell.open', args: { url: 'mailto:commissions@halvo.example?subject=Halvo%20custom%20overlay%20request' } },
    ]);
  });
});

test('a click on an address selects all of it', async () => {
  const { app } = await supportPage();
  for (const address of ['support@halvo.example', 'commissions@halvo.example']) {
    await app.dom.fireEvent.click(app.dom.screen.getByText(address));
    expect(window.getSelection()!.toString()).toBe(address);
  }
});

describe('FAQ', () => {
  const buttons = () => Array.from(document.querySelectorAll<HTMLButtonElement>('[data-testid="faq"] button'));
  const state = () => buttons().map((b) => [b.getAttribute('aria-expanded'), b.querySelector('.sign')!.textContent, !!document.getElementById(b.getAttribute('aria-controls')!)]);

  test('all five open at first; entries toggle on their own; a new visit opens them all again', async () => {
    const { app, view } = await supportPage();
    expect(buttons().map((b) => b.getAttribute('aria-controls'))).toEqual([0, 1, 2, 3, 4].map((i) => `faq-answer-${i}`));
    expect(state()).toEqual(Array(5).fill(['true', '−', true]));
    await app.dom.fireEvent.click(buttons()[2]);
    await app.dom.fireEvent.click(buttons()[4]);
    expect(state().map((s) => s[0])).toEqual(['true', 'true', 'false', 'true', 'false']);
    expect(state()[2]).toEqual(['false', '+', false]);
    expect(buttons()[2].querySelector('.sign')!.getAttribute('aria-hidden')).toBe('true');
    await app.dom.fireEvent.click(buttons()[2]);
    expect(state()[2]).toEqual(['true', '−', true]);
    await app.dom.fireEvent.click(buttons()[2]);

    view.unmount();
    const Page = (await import('../src/pages/SupportPage.svelte')).default;
    app.dom.render(Page);
    expect(state()).toEqual(Array(5).fill(['true', '−', true]));
    expect(document.getElementById('faq-answer-2')!.textContent).toContain('1–2 weeks');
  });
});
