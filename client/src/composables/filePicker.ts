import { type InjectionKey, inject } from 'vue'

/** Opens the file picker of the layout, from any screen inside it. */
export const OPEN_FILE_PICKER: InjectionKey<() => void> = Symbol('open-file-picker')

export function useFilePicker(): () => void {
  return inject(OPEN_FILE_PICKER, () => undefined)
}
