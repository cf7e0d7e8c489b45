import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { PollTimer } from "../../src/panels/panelParts";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test("arming again replaces the pending read; an inactive panel keeps none", () => {
  const fire = vi.fn();
  const timer = new PollTimer(fire);
  timer.rearm(true, 1000);
  vi.advanceTimersByTime(900);
  timer.rearm(true, 1000);
  vi.advanceTimersByTime(900);
  expect(fire).not.toHaveBeenCalled();
  vi.advanceTimersByTime(100);
  expect(fire).toHaveBeenCalledTimes(1);
  expect(timer.armed).toBe(false);

  timer.rearm(true, 1000);
  expect(timer.armed).toBe(true);
  timer.rearm(false, 1000);
  expect(timer.armed).toBe(false);
  vi.advanceTimersByTime(5000);
  expect(fire).toHaveBeenCalledTimes(1);
});
