import { describe, expect, it } from 'vitest'
import { effectScope } from 'vue'
import { useTypingPause } from './useTypingPause'

const PAUSE = 40
const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

describe('a field that applies itself when typing pauses', () => {
  it('applies once after the last key, not for every key', async () => {
    let applied = 0
    const typing = useTypingPause(() => applied++, PAUSE)
    for (let key = 0; key < 4; key++) {
      typing.schedule()
      await wait(PAUSE / 4)
    }
    expect(applied).toBe(0)
    await wait(PAUSE * 2)
    expect(applied).toBe(1)
  })

  it('applies at once on Enter, and the pending one does not follow', async () => {
    let applied = 0
    const typing = useTypingPause(() => applied++, PAUSE)
    typing.schedule()
    typing.now()
    expect(applied).toBe(1)
    await wait(PAUSE * 2)
    expect(applied).toBe(1)
  })

  it('drops the pending one when the field is set otherwise or goes away', async () => {
    let applied = 0
    const typing = useTypingPause(() => applied++, PAUSE)
    typing.schedule()
    typing.cancel()
    const scope = effectScope()
    scope.run(() => useTypingPause(() => applied++, PAUSE).schedule())
    scope.stop()
    await wait(PAUSE * 2)
    expect(applied).toBe(0)
  })
})
