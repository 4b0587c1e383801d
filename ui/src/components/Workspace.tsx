// The active workspace preset and its vocabulary, for every screen.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';

import { api } from '../lib/api';
import { labelsForPreset, resolvePreset, type PresetId, type WorkspaceLabels } from '../lib/workspace';

interface WorkspaceValue {
  preset: PresetId;
  labels: WorkspaceLabels;
  refreshWorkspace: () => Promise<void>;
}

const WorkspaceContext = createContext<WorkspaceValue | null>(null);

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const [preset, setPreset] = useState<PresetId>('wedding');
  const refreshWorkspace = useCallback(async () => {
    try {
      const s = await api.getSettings();
      setPreset(resolvePreset(s.workspace_preset));
    } catch (e) {
      console.error('Çalışma alanı okunamadı', e);
    }
  }, []);
  useEffect(() => {
    void refreshWorkspace();
  }, [refreshWorkspace]);
  const labels = useMemo(() => labelsForPreset(preset), [preset]);
  const value = useMemo(() => ({ preset, labels, refreshWorkspace }), [preset, labels, refreshWorkspace]);
  return <WorkspaceContext.Provider value={value}>{children}</WorkspaceContext.Provider>;
}

export function useWorkspace(): WorkspaceValue {
  const v = useContext(WorkspaceContext);
  if (!v) throw new Error('useWorkspace must be used within WorkspaceProvider');
  return v;
}
