// The "Kullanım Kılavuzu" tab: the guide inside the settings page.
import { BookOpen } from 'lucide-react';

import { Card } from '../../components/ui';
import { GuideView } from '../../guide/GuideView';
import { CardTitle } from './parts';

export function GuideSection() {
  return (
    <Card className="p-6">
      <CardTitle icon={BookOpen}>Kullanım Kılavuzu</CardTitle>
      <GuideView embedded />
    </Card>
  );
}
