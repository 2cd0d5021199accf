import { afterEach } from 'vitest';
import { cleanupDom } from './harness';

// jsdom has no Web Animations; the toast transitions only need an animation that finishes.
if (typeof Element !== 'undefined' && !Element.prototype.animate) {
  Element.prototype.animate = function () {
    const animation = {
      onfinish: null as null | (() => void),
      oncancel: null,
      currentTime: 0,
      playState: 'finished',
      cancel() {},
      play() {},
      pause() {},
      finish() {},
      finished: Promise.resolve(),
    };
    setTimeout(() => animation.onfinish?.(), 0);
    return animation as unknown as Animation;
  };
}

afterEach(() => cleanupDom());
